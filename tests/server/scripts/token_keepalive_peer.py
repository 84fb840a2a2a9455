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
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import (DATAGRAM_PING, DATAGRAM_PONG, ECHO_REQUEST, KEEP_ALIVES,  # noqa: E402
                      TokenConversation, datagram, ping_answered, token_datagram)

RUN_S = 60.0


def main():
    tcp_port, udp_port, handshake, wanted = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    with TokenConversation(tcp_port, udp_port) as conversation:
        peer = conversation.peer
        if conversation.open(handshake) is None:
            return 1

        pings = 0
        end = time.monotonic() + RUN_S
        while pings < wanted and time.monotonic() < end and not peer.closed:
            data = conversation.receive(0.1)
            if data is not None and len(data) >= 5 and data[:3] == b"QVX" and data[3] in KEEP_ALIVES:
                pings += 1
                if data[3] == DATAGRAM_PING and len(data) >= 9:
                    conversation.send(token_datagram(DATAGRAM_PONG, int.from_bytes(data[5:9], "little"), 0))
                else:
                    conversation.send(datagram(ECHO_REQUEST))
                if not ping_answered(peer):
                    break
            # Whatever else the server sends over TCP is read (and a close noticed) meanwhile.
            peer.read(0.01)
        state = "open" if not peer.closed and ping_answered(peer) else "closed"
        print("pings %d %s" % (pings, state), flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
