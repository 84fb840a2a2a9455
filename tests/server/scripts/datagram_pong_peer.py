#!/usr/bin/env python3
"""A peer that opens an XML conversation over TCP, names its datagram side with one connection-token
packet (type 10) and then answers on UDP ONLY the server's type-25 keep-alive pings (a type-26 pong of
the same token); every other keep-alive datagram (9, 11) goes unanswered. Loopback only; every wait is
bounded.

  datagram_pong_peer.py TCP_PORT UDP_PORT HANDSHAKE_DIR PINGS

Connects and pings over TCP (the conversation exists once the answer is in); writes
HANDSHAKE_DIR/connected and waits for HANDSHAKE_DIR/token (the conversation's token, written by the
test). Sends the token packet from one UDP socket and prints the server's answer ("answer TYPE TOKEN"
or "answer none"). Then, for at most 90 s, until PINGS pings were answered or the server closed the
TCP conversation (the keep-alive pings go on throughout):
- every keep-alive ping is answered at once, and a TCP ping ("Test Message") follows each keep-alive
  datagram, so that the TCP side stays alive as long as the UDP side does (only then: the server's
  answers on TCP count as its writes, and a busier TCP side would hold its keep-alive datagrams back);
- once PINGS keep-alive pings were answered (only then: a ping or pong of ours must not be what keeps
  the server's keep-alives pings), a pong with a token the server never sent goes out ("wrong
  TOKEN"), then a ping of our own with token 7: "ping answered" when the server's pong of token 7
  comes back within 30 s, else "ping unanswered"; then the same ping again (a replay): "replay
  answered" when a pong of token 7 comes back within 2 s, else "replay refused";
- one more keep-alive ping is awaited and answered after these checks.
At the end: "other keepalives N" (keep-alives that were not pings), "state open" (a last TCP ping was
answered) or "state closed", "pings N" (keep-alive pings answered) and "done".
"""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import (DATAGRAM_PING, DATAGRAM_PONG, KEEP_ALIVES, TokenConversation,  # noqa: E402
                      ping_answered, token_datagram)

RUN_S = 90.0
OWN_PING_WAIT_S = 30.0
OWN_PING_TOKEN = 7
WRONG_TOKEN_OFFSET = 100000


def main():
    tcp_port, udp_port, handshake, wanted = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    with TokenConversation(tcp_port, udp_port) as conversation:
        peer = conversation.peer
        if conversation.open(handshake) is None:
            return 1

        pings = 0
        others = 0
        stage = 0  # 0 until PINGS pings were answered, 1 own ping out, 2 replay out, 3 checks done
        pings_after_checks = 0
        stage_started = 0.0
        own_pong = False
        end = time.monotonic() + RUN_S
        while (stage < 3 or pings_after_checks < 1) and time.monotonic() < end and not peer.closed:
            data = conversation.receive(0.1)
            keep_alive = False
            if data is not None and len(data) >= 5 and data[:3] == b"QVX":
                kind = data[3]
                received = struct.unpack("<I", data[5:9])[0] if len(data) >= 9 else None
                if kind == DATAGRAM_PING and received is not None:
                    conversation.send(token_datagram(DATAGRAM_PONG, received, 0))
                    pings += 1
                    keep_alive = True
                    if stage == 3:
                        pings_after_checks += 1
                    if stage == 0 and pings >= wanted:
                        wrong = received + WRONG_TOKEN_OFFSET
                        conversation.send(token_datagram(DATAGRAM_PONG, wrong, 0))
                        print("wrong %d" % wrong, flush=True)
                        conversation.send(token_datagram(DATAGRAM_PING, OWN_PING_TOKEN, 0))
                        stage, stage_started = 1, time.monotonic()
                elif kind in KEEP_ALIVES:
                    others += 1
                    keep_alive = True
                elif kind == DATAGRAM_PONG and received == OWN_PING_TOKEN:
                    own_pong = True
            now = time.monotonic()
            if stage == 1 and (own_pong or now - stage_started > OWN_PING_WAIT_S):
                print("ping answered" if own_pong else "ping unanswered", flush=True)
                own_pong = False
                conversation.send(token_datagram(DATAGRAM_PING, OWN_PING_TOKEN, 0))
                stage, stage_started = 2, now
            elif stage == 2 and (own_pong or now - stage_started > 2.0):
                print("replay answered" if own_pong else "replay refused", flush=True)
                stage = 3
            if keep_alive and not ping_answered(peer):
                break
            # Whatever else the server sends over TCP is read (and a close noticed) meanwhile.
            peer.read(0.01)
        state = "open" if not peer.closed and ping_answered(peer) else "closed"
        print("other keepalives %d" % others, flush=True)
        print("state %s" % state, flush=True)
        print("pings %d" % pings, flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
