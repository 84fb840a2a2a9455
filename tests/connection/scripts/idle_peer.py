#!/usr/bin/env python3
"""Holds many idle TCP conversations with a server on loopback.

  idle_peer.py PORT COUNT   opens COUNT connections to 127.0.0.1:PORT and sends nothing; prints
                            "connected COUNT" once all are open, then waits for a line (or the end) on
                            standard input, closes them all and prints "closed"

The peer raises its own descriptor limit (soft up to the hard limit) and exits with status 2 when the
hard limit is too low.
"""
import resource
import socket
import sys

CONNECT_TIMEOUT = 30.0


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = count + 64
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            print("descriptor limit %d below %d" % (hard, need), file=sys.stderr)
            sys.exit(2)
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    conversations = []
    for _ in range(count):
        conversations.append(socket.create_connection(("127.0.0.1", port), timeout=CONNECT_TIMEOUT))
    print("connected", len(conversations), flush=True)
    sys.stdin.readline()
    for s in conversations:
        s.close()
    print("closed", flush=True)


if __name__ == "__main__":
    main()
