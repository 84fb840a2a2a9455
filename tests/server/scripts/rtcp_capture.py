#!/usr/bin/env python3
"""Captures the RTCP sender reports a relay server sends to its players, from the loopback interface
(a raw packet socket: needs root).

    rtcp_capture.py DIR TCP_PORT

Writes DIR/ready once capturing, then captures until DIR/stop exists (at most 120 s) and writes
DIR/reports (through a temporary name), one line per sender report found:

    tcp SRC_PORT DST_PORT CHANNEL SSRC NTP RTP      interleaved in a TCP stream from or to TCP_PORT
    udp SRC_PORT DST_PORT SSRC NTP RTP              in a UDP datagram (SSRC, NTP, RTP in hexadecimal)

TCP streams from and to TCP_PORT (a relay server's port, or an outside server's that a client stream
records on) are put together by sequence number and read for interleaved frames
("$", channel, 16-bit length) that hold an SR (version 2, type 200); UDP datagrams that begin with
an SR are listed whatever their ports (the test picks its own by port)."""
import ctypes
import os
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
LIMIT_S = 120


def sender_report(data):
    """(ssrc, ntp, rtp) of an SR at the start of `data`, or None."""
    if len(data) < 28 or data[0] >> 6 != 2 or data[1] != 200:
        return None
    length = (struct.unpack(">H", data[2:4])[0] + 1) * 4
    if length < 28 or length > len(data):
        return None
    ssrc, ntp, rtp = struct.unpack(">IQI", data[4:20])
    return ssrc, ntp, rtp


def attach_filter(sock, tcp_port):
    """Keeps the kernel from queueing anything but TCP segments from or to `tcp_port` and UDP datagrams
    whose second payload byte is 200 (an SR first), so that the other traffic on the loopback
    interface cannot fill the socket's buffer."""
    A, DROP = 14, 15  # accept, drop
    prog = [
        (0x28, 0, 0, 12),                  # 0: ldh [12] (ethertype)
        (0x15, 0, DROP - 2, 0x0800),       # 1: IPv4?
        (0x30, 0, 0, 23),                  # 2: ldb [23] (protocol)
        (0x15, 0, 9 - 4, 6),               # 3: TCP? else 9
        (0xB1, 0, 0, 14),                  # 4: x = IP header length
        (0x48, 0, 0, 14),                  # 5: ldh [x+14] (source port)
        (0x15, A - 7, 0, tcp_port),        # 6
        (0x48, 0, 0, 16),                  # 7: ldh [x+16] (destination port)
        (0x15, A - 9, DROP - 9, tcp_port), # 8
        (0x15, 0, DROP - 10, 17),          # 9: UDP?
        (0xB1, 0, 0, 14),                  # 10: x = IP header length
        (0x50, 0, 0, 23),                  # 11: ldb [x+23] (payload byte 1)
        (0x15, A - 13, DROP - 13, 200),    # 12
        (0x06, 0, 0, 0),                   # 13: (not reached)
        (0x06, 0, 0, 262144),              # 14: accept
        (0x06, 0, 0, 0),                   # 15: drop
    ]
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in prog))
    sock.setsockopt(socket.SOL_SOCKET, 26, struct.pack("HL", len(prog), ctypes.addressof(code)))  # SO_ATTACH_FILTER
    return code


def main():
    out_dir, tcp_port = sys.argv[1], int(sys.argv[2])
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 64 << 20)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    keep = attach_filter(sock, tcp_port)
    sock.bind(("lo", 0))
    sock.settimeout(0.2)
    open(os.path.join(out_dir, "ready"), "w").close()
    segments = {}  # dst port -> {seq: payload}
    lines = []
    deadline = time.monotonic() + LIMIT_S
    stop = os.path.join(out_dir, "stop")
    stopping = False
    while time.monotonic() < deadline:
        if not stopping and os.path.exists(stop):
            # What the kernel queued before the stop is still read (a loaded machine may have left
            # this reader behind); then the capture ends.
            stopping = True
            sock.setblocking(False)
        try:
            frame, address = sock.recvfrom(262144)
        except (socket.timeout, BlockingIOError):
            if stopping:
                break
            continue
        if address[2] == PACKET_OUTGOING or len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        total = struct.unpack(">H", ip[2:4])[0]
        proto, body = ip[9], ip[header:total]
        if proto == 6 and len(body) >= 20:
            src, dst, seq = struct.unpack(">HHI", body[:8])
            payload = body[(body[12] >> 4) * 4:]
            if tcp_port in (src, dst) and payload:
                segments.setdefault((src, dst), {})[seq] = payload
        elif proto == 17 and len(body) >= 8:
            src, dst = struct.unpack(">HH", body[:4])
            report = sender_report(body[8:])
            if report:
                lines.append("udp %d %d %08x %016x %08x" % ((src, dst) + report))
    for (src, dst), parts in segments.items():
        # Sequence numbers wrap at 2**32: order them by their distance from the first one seen.
        base = next(iter(parts))
        stream = b"".join(parts[seq] for seq in sorted(parts, key=lambda seq: (seq - base + (1 << 31)) & 0xFFFFFFFF))
        at = stream.find(b"$")
        while at >= 0 and at + 4 <= len(stream):
            channel, length = stream[at + 1], struct.unpack(">H", stream[at + 2:at + 4])[0]
            report = sender_report(stream[at + 4:at + 4 + length])
            if report:
                lines.append("tcp %d %d %d %08x %016x %08x" % ((src, dst, channel) + report))
            at = stream.find(b"$", at + 1)
    temp = os.path.join(out_dir, "reports.tmp")
    with open(temp, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.rename(temp, os.path.join(out_dir, "reports"))


if __name__ == "__main__":
    main()
