#!/usr/bin/env python3
"""A peer that opens an XML conversation over TCP and then names it on the server's UDP port with a
connection-token packet (type 10), as a peer does once it has its datagram side. Loopback only;
every wait is bounded.

  token_peer.py TCP_PORT UDP_PORT HANDSHAKE_DIR

Connects, pings (the conversation exists once the answer is in) and prints the maintenance types
that came before the answer ("before TYPES"); writes HANDSHAKE_DIR/connected and waits for
HANDSHAKE_DIR/token (the conversation's token, written by the test). Then, twice: sends the token
packet from one UDP socket, prints the server's answer ("answer TYPE TOKEN" or "answer none") and
the maintenance types that reached the TCP conversation up to the answer of a following ping
("after TYPES"). Prints "done" at the end.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import PING, TIMEOUT, TokenConversation, is_element, qname  # noqa: E402


def types_until_ping_answer(peer):
    """Pings ("Test Message") and returns the maintenance types that arrived before its answer ("Test
    Message Received"), in order; "(timeout)" ends the list when no answer came."""
    peer.send(PING)
    seen = []
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        root = peer.read(deadline - time.monotonic())
        if root is None:
            seen.append("(timeout)")
            break
        for child in root:
            if is_element(child, "MaintenanceMessage"):
                kind = child.get(qname("Type"), "")
                if kind == "Test Message Received":
                    return seen
                seen.append(kind)
    return seen


def main():
    tcp_port, udp_port, handshake = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with TokenConversation(tcp_port, udp_port) as conversation:
        print("before %s" % ",".join(types_until_ping_answer(conversation.peer)), flush=True)
        token = conversation.token_from(handshake)
        if token is None:
            return 1
        for _ in range(2):
            conversation.name_datagram_side(token)
            print("after %s" % ",".join(types_until_ping_answer(conversation.peer)), flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
