#!/usr/bin/env python3
"""A peer of the relay server's listening port that speaks the XML message protocol, on loopback only.
Every wait is bounded.

  ping PORT          sends a maintenance "Test Message" and prints the first whole "qvx:Message"
                     document that comes back (or "timeout")
  hold PORT COUNT    opens COUNT conversations, pings each, prints how many answered, then closes them
"""
import socket
import sys
import time

TIMEOUT = 10.0
END = b"</qvx:Message>"
PING = (b'<qvx:Message xmlns:qvx="urn:quorvex:qvx">'
        b'<qvx:MaintenanceMessage qvx:Type="Test Message"/></qvx:Message>')


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_document(s, deadline):
    data = b""
    while END not in data:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        s.settimeout(remaining)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            return None
        if not chunk:
            return None
        data += chunk
    return data[: data.index(END) + len(END)]


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "ping":
        s = connect(port)
        s.sendall(PING)
        doc = read_document(s, time.monotonic() + TIMEOUT)
        print(doc.decode("utf-8") if doc else "timeout")
        s.close()
    elif mode == "hold":
        # The server may be stopped while this runs: refused and reset conversations count as unanswered.
        count = int(sys.argv[3])
        sockets = []
        for _ in range(count):
            try:
                sockets.append(connect(port))
            except OSError:
                pass
        answered = 0
        deadline = time.monotonic() + TIMEOUT * 3
        for s in sockets:
            try:
                s.sendall(PING)
                if read_document(s, deadline) is not None:
                    answered += 1
            except OSError:
                pass
        print(answered)
        for s in sockets:
            s.close()
    else:
        print("unknown mode")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
