#!/usr/bin/env python3
"""A TCP client of the sensor UART bridge, for the bridge tests. Every wait is bounded.

  recv PORT COUNT            connect, read until COUNT bytes arrived, the peer closed or 5 s passed;
                             print the bytes as hex, then "eof" when the peer closed, else "open"
  send PORT HEX HOLD         connect, send the bytes, then wait up to HOLD seconds for the peer to
                             close; print "eof" or "open"
  many PORT COUNT            open COUNT connections at once, wait, and print how many the peer closed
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
        count = int(sys.argv[3])
        sockets = [connect(port) for _ in range(count)]
        time.sleep(0.5)
        closed = sum(1 for s in sockets if wait_eof(s, 0.3))
        print(closed)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
