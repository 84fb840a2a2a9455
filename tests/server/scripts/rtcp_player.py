#!/usr/bin/env python3
"""An RTSP player over TCP that sends its RTCP receiver reports interleaved on the connection, as
GStreamer does: DESCRIBE, SETUP of both tracks (interleaved 0-1 and 2-3), PLAY, then an RTCP frame cut
in two writes, another one glued to the next request (GET_PARAMETER), and TEARDOWN. Prints the status
line of each answer ("CSeq N: RTSP/1.0 200 OK"), or what came instead; interleaved media is skipped.

Usage: rtcp_player.py RTSP_URL
"""
import re
import socket
import sys
import time

RTCP = bytes.fromhex("81c90007") + bytes(28)  # receiver report: one block, zeros


def main():
    url = sys.argv[1]
    host, port = re.match(r"rtsp://([^:/]+):(\d+)", url).groups()
    sock = socket.create_connection((host, int(port)), timeout=10)
    buf = b""

    def answer():
        nonlocal buf
        deadline = time.time() + 10
        while time.time() < deadline:
            while buf.startswith(b"$") and len(buf) >= 4:
                size = int.from_bytes(buf[2:4], "big")
                if len(buf) < 4 + size:
                    break
                buf = buf[4 + size:]
            end = buf.find(b"\r\n\r\n")
            if buf.startswith(b"RTSP/1.0") and end >= 0:
                head = buf[:end].decode("latin-1")
                length = re.search(r"Content-Length: (\d+)", head)
                total = end + 4 + (int(length.group(1)) if length else 0)
                if len(buf) >= total:
                    buf = buf[total:]
                    return head.split("\r\n")[0]
            elif buf and not buf.startswith(b"$") and len(buf) >= 8:
                return "unexpected " + repr(buf[:40])
            try:
                data = sock.recv(65536)
            except socket.timeout:
                return "no answer"
            if not data:
                return "closed"
            buf += data
        return "no answer"

    def request(cseq, text):
        sock.sendall(text.encode())
        print("CSeq %d: %s" % (cseq, answer()), flush=True)

    request(1, "DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % url)
    request(2, "SETUP %s/trackID=1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n" % url)
    request(3, "SETUP %s/trackID=2 RTSP/1.0\r\nCSeq: 3\r\nSession: 1\r\n"
               "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n" % url)
    request(4, "PLAY %s RTSP/1.0\r\nCSeq: 4\r\nSession: 1\r\n\r\n" % url)
    frame = b"$\x01" + len(RTCP).to_bytes(2, "big") + RTCP
    sock.sendall(frame[:3])
    time.sleep(0.2)
    sock.sendall(frame[3:10])
    time.sleep(0.2)
    sock.sendall(frame[10:])
    request(5, "GET_PARAMETER %s RTSP/1.0\r\nCSeq: 5\r\nSession: 1\r\n\r\n" % url)
    sock.sendall(b"$\x03" + len(RTCP).to_bytes(2, "big") + RTCP)
    request(6, "TEARDOWN %s RTSP/1.0\r\nCSeq: 6\r\nSession: 1\r\n\r\n" % url)


if __name__ == "__main__":
    main()
