#!/usr/bin/env python3
"""A raw-socket HTTP peer of the relay server's listening port, on loopback only.

  split PORT          one keep-alive GET of /split sent once per split point: its bytes up to the point,
                      a pause, the rest; prints one line per split point with the reply body
  raw PORT HEX        sends the bytes given in hexadecimal, prints the reply bytes (Python repr) on one
                      line, then "closed" when the server ended the connection, else "open"
"""
import socket
import sys
import time

TIMEOUT = 5.0


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(s):
    """Reads one reply with a Content-Length body; returns the body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return b"<closed>"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    return body


def split(port):
    request = b"GET /split HTTP/1.1\r\nHost: peer\r\nConnection: keep-alive\r\n\r\n"
    for point in range(1, len(request)):
        s = connect(port)
        s.sendall(request[:point])
        time.sleep(0.01)
        s.sendall(request[point:])
        print(read_reply(s).decode(errors="replace"))
        s.close()


def raw(port, hex_bytes):
    s = connect(port)
    s.sendall(bytes.fromhex(hex_bytes))
    s.settimeout(TIMEOUT)
    received = b""
    state = "open"
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                state = "closed"
                break
            received += chunk
    except socket.timeout:
        pass
    except ConnectionResetError:
        state = "closed"
    print(repr(received))
    print(state)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "split":
        split(port)
    elif mode == "raw":
        raw(port, sys.argv[3])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
