#!/usr/bin/env python3
"""Peers of the relay server's binary frame protocol, on loopback only. Every wait is bounded.

Framing (both directions): the marker 01 2A 53 E8, the body length as unsigned 32-bit little-endian,
the body. A body starting "QVX" is one binary packet; one starting "<qvx:" is XML text in the clear;
anything else is a zlib stream of XML text.

Binary packet: "QVX", type byte, version 2, the type's little-endian fields, the payload. Live media
(types 1 video, 2 audio): device id u32, channel u32, index u32, flags u32, payload length u32,
timestamp u64, payload.

Command line (used by the C++ tests; prints one line per observation, "done" at the end):

    binary_peer.py relay PORT DEVICE_ID COUNT MONITORS HANDSHAKE_DIR [stuck]
        MONITORS monitors log in over binary frames ("user1".."userN"), then the device logs in
        (configuration and status in clear XML frames). HANDSHAKE_DIR/ready is written; the peers wait
        for HANDSHAKE_DIR/go. The device then sends COUNT media packets (video key frames every 30
        packets, delta frames, audio every third packet) with payloads of 1 to 1300 bytes, never more
        than 200 packets ahead of the slowest reading monitor. Each monitor reads media packets until
        it has COUNT. Printed: "device TYPE COUNT SHA256" per media type and "monitorN TYPE COUNT
        SHA256" per monitor and type (hashes over the packets' wire bytes in arrival order). With
        "stuck" one more monitor logs in that never reads (its receive buffer is 4 KB).

    binary_peer.py datagrams PORT
        sends single datagrams to the server's UDP PORT from one socket and prints what comes back for
        each: "NAME reply TYPE FLAGS" (FLAGS for type 18, else 0) or "NAME none" after 0.5 s. Cases:
        echo (type 16), context (18, flags 0), context_reset (18, flags 0x10), stream_ack (45 from an
        unknown sender), stream_reset (46), garbage40 and garbage41 (bytes that are no packet).
"""
import hashlib
import os
import re
import select
import socket
import struct
import sys
import threading
import time
import zlib

MARKER = b"\x01\x2a\x53\xe8"
NS = 'xmlns:qvx="urn:quorvex:qvx"'
TIMEOUT = 60.0
MAX_BODY = 0x100000
AHEAD = 200


def xml(body):
    return ('<qvx:Message %s>%s</qvx:Message>' % (NS, body)).encode("utf-8")


def frame(body):
    return MARKER + struct.pack("<I", len(body)) + body


def media_packet(packet_type, device_id, channel, index, flags, timestamp, payload):
    return (b"QVX" + struct.pack("<BB", packet_type, 2) +
            struct.pack("<IIIIIQ", device_id, channel, index, flags, len(payload), timestamp) + payload)


class FramePeer:
    """One binary-frame conversation."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(TIMEOUT)
        self.sock.connect(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()

    def send(self, body):
        self.sock.sendall(frame(body))

    def next_body(self, deadline):
        """The next frame body, or None at the deadline or when the server closed."""
        while True:
            start = self.buffer.find(MARKER)
            if start > 0:
                del self.buffer[:start]
            if start >= 0 and len(self.buffer) >= 8:
                length = struct.unpack_from("<I", self.buffer, 4)[0]
                if length > MAX_BODY:
                    raise ValueError("frame body too long")
                if len(self.buffer) >= 8 + length:
                    body = bytes(self.buffer[8:8 + length])
                    del self.buffer[:8 + length]
                    return body
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            # Waits with select, not with the socket's timeout: that timeout is shared with sendall,
            # and a reading thread that shortened it would make another thread's send give up (and
            # cut a frame) whenever the server is slow to read.
            readable, _, _ = select.select([self.sock], [], [], remaining)
            if not readable:
                return None
            try:
                chunk = self.sock.recv(262144)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def text_of(body):
    if body.startswith(b"<qvx:"):
        return body
    try:
        return zlib.decompress(body)
    except zlib.error:
        return b""


PING = xml('<qvx:MaintenanceMessage qvx:Type="Test Message"/>')


class CommandPeer(FramePeer):
    """A frame conversation (device or monitor) that pings and, while it waits for the answer, keeps
    the capture-device commands it reads ("Type/MediaType" in `commands`) and counts the "Set MP4
    Stream Header" messages (`headers`)."""

    def __init__(self, port):
        super().__init__(port)
        self.commands = []
        self.headers = 0

    def ping(self, timeout):
        """Pings; False when no answer ("Test Message Received") came within `timeout` seconds."""
        self.send(PING)
        deadline = time.monotonic() + timeout
        while True:
            body = self.next_body(deadline)
            if body is None:
                return False
            if body.startswith(b"QVX"):
                continue
            text = text_of(body).decode("utf-8", "replace")
            if "Set MP4 Stream Header" in text:
                self.headers += 1
            for element in re.findall(r"<qvx:CaptureDeviceCommand\b.*?(?:/>|</qvx:CaptureDeviceCommand>)",
                                      text, re.S):
                kind = re.search(r'qvx:Type="([^"]*)"', element)
                media = re.search(r"<qvx:MediaType>([^<]*)<", element)
                self.commands.append("%s/%s" % (kind.group(1) if kind else "?", media.group(1) if media else "?"))
            if "Test Message Received" in text:
                return True


def wait_file(path, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.01)
    return False


class Progress:
    """The device's view of how far the reading monitors are."""

    def __init__(self, monitors):
        self.condition = threading.Condition()
        self.received = [0] * monitors

    def advance(self, monitor):
        with self.condition:
            self.received[monitor] += 1
            self.condition.notify_all()

    def wait_ahead(self, sent, deadline):
        with self.condition:
            while sent - min(self.received) >= AHEAD:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self.condition.wait(remaining)
        return True


def monitor_read(peer, number, count, progress, results):
    hashes = {}
    counts = {}
    total = 0
    deadline = time.monotonic() + TIMEOUT
    while total < count:
        body = peer.next_body(deadline)
        if body is None:
            break
        if not body.startswith(b"QVX") or len(body) < 4 or body[3] not in (1, 2):
            continue
        kind = "video" if body[3] == 1 else "audio"
        hashes.setdefault(kind, hashlib.sha256()).update(body)
        counts[kind] = counts.get(kind, 0) + 1
        total += 1
        progress.advance(number)
    results[number] = {k: (counts[k], hashes[k].hexdigest()) for k in hashes}


def run_relay(argv):
    port, device_id, count, monitors, handshake = int(argv[0]), int(argv[1]), int(argv[2]), int(argv[3]), argv[4]
    stuck = len(argv) > 5 and argv[5] == "stuck"
    peers = []
    for i in range(monitors):
        peer = FramePeer(port)
        peer.send(xml("<qvx:MonitorIdentification><qvx:UserName>user%d</qvx:UserName>"
                      "<qvx:Password>secret</qvx:Password></qvx:MonitorIdentification>" % (i + 1)))
        peers.append(peer)
    stuck_peer = None
    if stuck:
        stuck_peer = FramePeer(port, rcvbuf=4096)
        stuck_peer.send(xml("<qvx:MonitorIdentification><qvx:UserName>stuck</qvx:UserName>"
                            "<qvx:Password>secret</qvx:Password></qvx:MonitorIdentification>"))
    device = FramePeer(port)
    device.send(xml('<qvx:CaptureDeviceConfig qvx:DeviceModel="binary_peer" qvx:SoftwareVersion="1.0" '
                    'qvx:DeviceID="%d" qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/></qvx:CaptureDeviceConfig>'
                    % device_id))
    device.send(xml('<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Binary device</qvx:Name>'
                    '</qvx:CaptureDeviceStatus>' % device_id))
    with open(os.path.join(handshake, "ready"), "w") as f:
        f.write("ready\n")
    if not wait_file(os.path.join(handshake, "go")):
        print("no go")
        return 1
    progress = Progress(monitors)
    results = {}
    readers = [threading.Thread(target=monitor_read, args=(peers[i], i, count, progress, results))
               for i in range(monitors)]
    for reader in readers:
        reader.start()
    sent = {}
    indexes = {1: 0, 2: 0}
    deadline = time.monotonic() + TIMEOUT
    for n in range(count):
        if not progress.wait_ahead(n, deadline):
            print("monitors stalled at %d" % n)
            break
        packet_type = 2 if n % 3 == 2 else 1
        index = indexes[packet_type]
        indexes[packet_type] += 1
        flags = 0x01 if packet_type == 1 and index % 30 == 0 else 0
        size = 1 + (n * 7919) % 1300
        payload = bytes((n + k) & 0xFF for k in range(size))
        packet = media_packet(packet_type, device_id, 0, index, flags, 1_000_000 + 40_000 * n, payload)
        device.send(packet)
        kind = "video" if packet_type == 1 else "audio"
        entry = sent.setdefault(kind, [0, hashlib.sha256()])
        entry[0] += 1
        entry[1].update(packet)
    for reader in readers:
        reader.join(TIMEOUT)
    for kind in sorted(sent):
        print("device %s %d %s" % (kind, sent[kind][0], sent[kind][1].hexdigest()))
    for i in range(monitors):
        for kind, (n, digest) in sorted(results.get(i, {}).items()):
            print("monitor%d %s %d %s" % (i + 1, kind, n, digest))
    sys.stdout.flush()
    with open(os.path.join(handshake, "sent"), "w") as f:
        f.write("sent\n")
    wait_file(os.path.join(handshake, "finish"))
    for peer in peers + [device] + ([stuck_peer] if stuck_peer else []):
        peer.close()
    print("done")
    return 0


def run_datagrams(argv):
    port = int(argv[0])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))

    def header(packet_type):
        return b"QVX" + struct.pack("<BB", packet_type, 2)

    cases = [
        ("echo", header(16)),
        ("context", header(18) + struct.pack("<IIIH", 0, 1, 0, 0)),
        ("context_reset", header(18) + struct.pack("<IIIH", 0x10, 1, 0, 0)),
        ("stream_ack", header(45) + struct.pack("<BI", 9, 5)),
        ("stream_reset", header(46) + struct.pack("<B", 9)),
        ("garbage40", bytes(range(40))),
        ("garbage41", bytes(range(41))),
    ]
    for name, data in cases:
        sock.sendto(data, ("127.0.0.1", port))
        sock.settimeout(0.5)
        try:
            reply, _ = sock.recvfrom(65536)
        except socket.timeout:
            print("%s none" % name)
            continue
        flags = struct.unpack_from("<I", reply, 5)[0] if len(reply) >= 9 and reply[3] == 18 else 0
        print("%s reply %d %d %d" % (name, reply[3], flags, len(reply)))
    print("done")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "datagrams":
        return run_datagrams(sys.argv[2:])
    if len(sys.argv) >= 7 and sys.argv[1] == "relay":
        return run_relay(sys.argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
