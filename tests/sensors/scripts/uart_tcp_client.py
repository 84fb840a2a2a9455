#!/usr/bin/env python3
"""A TCP client of the sensor UART bridge, for the bridge tests. Every wait is bounded.

  recv PORT COUNT            connect, read until COUNT bytes arrived, the peer closed or 5 s passed;
                             print the bytes as hex, then "eof" when the peer closed, else "open"
  send PORT HEX HOLD         connect, send the bytes, then wait up to HOLD seconds for the peer to
                             close; print "eof" or "open"
  many PORT COUNT EXPECTED   open COUNT connections at once, wait until EXPECTED of them were closed by
                             the peer (at most 8 s) and half a second more; print how many were closed
"""
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.settimeout(0.2)
    return s


def wait_eof(s, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data = s.recv(4096)
            if not data:
                return True
        except socket.timeout:
            pass
        except ConnectionError:
            return True
    return False


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "recv":
        want = int(sys.argv[3])
        s = connect(port)
        got = b""
        eof = False
        deadline = time.monotonic() + 5
        while len(got) < want and time.monotonic() < deadline:
            try:
                data = s.recv(4096)
                if not data:
                    eof = True
                    break
                got += data
            except socket.timeout:
                pass
        print(got.hex())
        print("eof" if eof else "open")
    elif mode == "send":
        s = connect(port)
        s.sendall(bytes.fromhex(sys.argv[3]))
        print("eof" if wait_eof(s, float(sys.argv[4])) else "open")
    elif mode == "many":
        count, expected = int(sys.argv[3]), int(sys.argv[4])
        sockets = [connect(port) for _ in range(count)]
        for s in sockets:
            s.settimeout(0.05)
        closed = set()
        # Until the expected number were closed (at most 8 s), then a little longer for any beyond it.
        deadline = time.monotonic() + 8
        extra_until = None
        while time.monotonic() < (extra_until or deadline):
            for i, s in enumerate(sockets):
                if i not in closed and wait_eof(s, 0.05):
                    closed.add(i)
            if extra_until is None and len(closed) >= expected:
                extra_until = time.monotonic() + 0.5
        print(len(closed))
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
