#!/usr/bin/env python3
"""A peer of the relay server's listening port that speaks the XML message protocol, on loopback only.
Every wait is bounded.

  ping PORT          sends a maintenance "Test Message" and prints the first whole "qvx:Message"
                     document that comes back (or "closed" when the server ends the conversation
                     first, "timeout" when nothing whole came in time)
  tls PORT           the same through openssl s_client speaking TLS 1.0 on the same port
  hold PORT COUNT    opens COUNT conversations, pings each, prints how many answered, then closes them
"""
import os
import select
import socket
import subprocess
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
    """The first whole document; b"" when the server closed first, None when the deadline passed."""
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
        except OSError:
            return b""
        if not chunk:
            return b""
        data += chunk
    return data[: data.index(END) + len(END)]


def describe(doc):
    if doc is None:
        return "timeout"
    return doc.decode("utf-8") if doc else "closed"


def tls_ping(port):
    """Runs openssl s_client (TLS 1.0, every cipher the old server offers) and reads its decrypted
    output until the answer is whole, the client ends (the server refused or closed) or the deadline."""
    command = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1",
               "-cipher", "DEFAULT:@SECLEVEL=0", "-quiet", "-ign_eof"]
    client = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    data = b""
    closed = False
    deadline = time.monotonic() + TIMEOUT
    try:
        client.stdin.write(PING)
        client.stdin.flush()
        while END not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            readable, _, _ = select.select([client.stdout], [], [], remaining)
            if not readable:
                continue
            chunk = os.read(client.stdout.fileno(), 65536)
            if not chunk:
                closed = True
                break
            data += chunk
    except BrokenPipeError:
        closed = True
    finally:
        client.kill()
        client.wait()
    if END in data:
        return data[: data.index(END) + len(END)]
    return b"" if closed else None


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "ping":
        s = connect(port)
        try:
            s.sendall(PING)
            doc = read_document(s, time.monotonic() + TIMEOUT)
        except OSError:
            doc = b""
        print(describe(doc))
        s.close()
    elif mode == "tls":
        print(describe(tls_ping(port)))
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
                if read_document(s, deadline):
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
