#!/usr/bin/env python3
"""A player that asks for a live stream and never reads it, on loopback.

    stuck_player.py PORT PATH STOP_FILE

Sends "GET PATH" with a receive window of 2 KiB, then waits without reading until STOP_FILE exists
(at most 120 s)."""
import os
import socket
import sys
import time


def main(argv):
    port, path, stop = int(argv[0]), argv[1], argv[2]
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    deadline = time.monotonic() + 120
    while not os.path.exists(stop) and time.monotonic() < deadline:
        time.sleep(0.05)
    s.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
