#!/usr/bin/env python3
"""A peer that opens an XML conversation over TCP, names its datagram side with one connection-token
packet (type 10) and then sends nothing on UDP but the answers to the server's keep-alive pings.
Loopback only; every wait is bounded.

  token_keepalive_peer.py TCP_PORT UDP_PORT HANDSHAKE_DIR PINGS

Connects and pings over TCP (the conversation exists once the answer is in); writes
HANDSHAKE_DIR/connected and waits for HANDSHAKE_DIR/token (the conversation's token, written by the
test). Sends the token packet from one UDP socket and prints the server's answer ("answer TYPE TOKEN"
or "answer none"). Then, for at most 60 s: each keep-alive datagram that reaches the UDP socket (type
25 ping, 9 or 11) is answered from it (a type-26 pong of the same token for a ping, else an echo
request, type 16), and a TCP ping ("Test Message") follows, so that the TCP side stays alive as long as
the UDP side does. Stops after PINGS keep-alives or when the server closes the TCP conversation, and
prints "pings N open" (a last TCP ping was answered) or "pings N closed". "done" at the end.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import PING, XmlPeer, is_element, qname, wait_file  # noqa: E402

TIMEOUT = 10.0
RUN_S = 60.0
# The server's keep-alive datagrams: 25 ping, 9 (a ping that is still unanswered), 11 (the datagram
# side has been idle long).
KEEP_ALIVES = (25, 9, 11)


def header(packet_type):
    return b"QVX" + struct.pack("<BB", packet_type, 2)


def ping_answered(peer):
    """Pings over TCP and reads until the answer ("Test Message Received"); False on close or timeout."""
    try:
        peer.send(PING)
    except OSError:
        return False
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        root = peer.read(deadline - time.monotonic())
        if root is None:
            return False
        for child in root:
            if is_element(child, "MaintenanceMessage") and child.get(qname("Type"), "") == "Test Message Received":
                return True
    return False


def main():
    tcp_port, udp_port, handshake, wanted = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    peer = XmlPeer(tcp_port)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    try:
        if not ping_answered(peer):
            print("first ping unanswered", flush=True)
            return 1
        with open(os.path.join(handshake, "connected"), "w") as f:
            f.write("1")
        if not wait_file(os.path.join(handshake, "token"), 60):
            print("no token", flush=True)
            return 1
        token = int(open(os.path.join(handshake, "token")).read().strip())
        udp.sendto(header(10) + struct.pack("<I", token), ("127.0.0.1", udp_port))
        udp.settimeout(TIMEOUT)
        try:
            data = udp.recv(100)
            answer = "%d %d" % (data[3], struct.unpack("<I", data[5:9])[0]) if len(data) >= 9 else "short"
        except socket.timeout:
            answer = "none"
        print("answer %s" % answer, flush=True)

        pings = 0
        end = time.monotonic() + RUN_S
        while pings < wanted and time.monotonic() < end and not peer.closed:
            udp.settimeout(0.1)
            try:
                data = udp.recv(100)
            except socket.timeout:
                data = None
            if data is not None and len(data) >= 5 and data[:3] == b"QVX" and data[3] in KEEP_ALIVES:
                pings += 1
                if data[3] == 25 and len(data) >= 9:
                    answer = header(26) + data[5:9] + struct.pack("<I", 0)
                else:
                    answer = header(16)
                udp.sendto(answer, ("127.0.0.1", udp_port))
                if not ping_answered(peer):
                    break
            # Whatever else the server sends over TCP is read (and a close noticed) meanwhile.
            peer.read(0.01)
        state = "open" if not peer.closed and ping_answered(peer) else "closed"
        print("pings %d %s" % (pings, state), flush=True)
    finally:
        peer.close()
        udp.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
