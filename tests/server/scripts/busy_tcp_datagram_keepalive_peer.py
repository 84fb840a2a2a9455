#!/usr/bin/env python3
"""A peer that keeps the TCP side of its XML conversation busy while its datagram side only answers.
It opens the conversation over TCP, names its datagram side with one connection-token packet (type 10)
and then, for RUN_S seconds: pings over TCP ("Test Message") every TCP_PING_S seconds, so that the
server writes its answer over TCP far more often than its keep-alive interval, and answers every
keep-alive datagram of the server (type 25, 9 or 11) with a pong (type 26) of the same token. It sends
nothing else on UDP: the datagram side stays alive only while the server sends keep-alive datagrams
of its own. Loopback only; every wait is bounded.

  busy_tcp_datagram_keepalive_peer.py TCP_PORT UDP_PORT HANDSHAKE_DIR RUN_S

Connects and pings over TCP (the conversation exists once the answer is in); writes
HANDSHAKE_DIR/connected and waits for HANDSHAKE_DIR/token (the conversation's token, written by the
test). Sends the token packet and prints "answer TYPE TOKEN" (or "answer none"). Stops early when the
server closes the TCP side. At the end prints "keepalives N" (keep-alive datagrams answered),
"tcp answers N" (TCP pings answered), "state open" (a last TCP ping was answered) or "state closed",
and "done".
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import (DATAGRAM_PONG, KEEP_ALIVES, PING, TokenConversation, is_element, ping_answered,  # noqa: E402
                      qname, token_datagram)

TCP_PING_S = 0.5


def answers_in(root):
    """How many "Test Message Received" answers one document carries."""
    if root is None:
        return 0
    return sum(1 for child in root
               if is_element(child, "MaintenanceMessage")
               and child.get(qname("Type"), "") == "Test Message Received")


def main():
    tcp_port, udp_port, handshake, run_s = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    with TokenConversation(tcp_port, udp_port) as conversation:
        if conversation.open(handshake) is None:
            return 1
        peer = conversation.peer
        keepalives = 0
        tcp_answers = 0
        next_tcp_ping = time.monotonic()
        end = time.monotonic() + run_s
        while time.monotonic() < end and not peer.closed:
            now = time.monotonic()
            if now >= next_tcp_ping:
                try:
                    peer.send(PING)
                except OSError:
                    break
                next_tcp_ping = now + TCP_PING_S
            data = conversation.receive(0.05)
            if data is not None and len(data) >= 9 and data[:3] == b"QVX" and data[3] in KEEP_ALIVES:
                conversation.send(token_datagram(DATAGRAM_PONG, struct.unpack("<I", data[5:9])[0], 0))
                keepalives += 1
            # The server's TCP answers (and a close) are taken in meanwhile.
            tcp_answers += answers_in(peer.read(0.02))
        state = "open" if not peer.closed and ping_answered(peer) else "closed"
        print("keepalives %d" % keepalives, flush=True)
        print("tcp answers %d" % tcp_answers, flush=True)
        print("state %s" % state, flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
