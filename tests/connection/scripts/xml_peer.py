#!/usr/bin/env python3
"""A peer of the relay server's listening port that speaks the XML message protocol, on loopback only.
Every mode connects to 127.0.0.1:PORT, sends, then waits (bounded) for the server to close or for its
own time limit, and prints one line: "closed" when the server ended the connection, else "open".

  split PORT          one document sent once per split point: its bytes up to the point, a pause, the rest
  mixed PORT          a valid document, noise, a malformed one, one with only an unknown child, a valid one
  overlong PORT       a document one byte above 1 MiB, then a valid document
  raw PORT HEX [SEC]  the bytes given in hexadecimal; waits SEC seconds (default 1) for the close
"""
import socket
import sys
import time

TIMEOUT = 10.0
NS = 'xmlns:qvx="urn:quorvex:qvx"'


def document(children):
    return ('<qvx:Message %s>%s</qvx:Message>' % (NS, children)).encode()


EVENT = document('<qvx:CaptureDeviceEvent qvx:Type="Alarm"/>')


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def wait_for_close(s, seconds):
    s.settimeout(seconds)
    try:
        while True:
            data = s.recv(4096)
            if not data:
                return "closed"
    except socket.timeout:
        return "open"
    except (ConnectionResetError, BrokenPipeError):
        return "closed"


def send_all(s, data):
    try:
        s.sendall(data)
        return True
    except (ConnectionResetError, BrokenPipeError):
        return False


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    s = connect(port)
    wait = 0.5
    if mode == "split":
        for point in range(1, len(EVENT)):
            send_all(s, EVENT[:point])
            time.sleep(0.002)
            send_all(s, EVENT[point:])
    elif mode == "mixed":
        send_all(s, EVENT + b"\r\nHELLO \x00\xff" + b"<qvx:Message " + NS.encode() + b"><qvx:Broken</qvx:Message>"
                 + document('<qvx:Unknown/>') + document('<qvx:MonitorCommand qvx:Type="Second"/>'))
    elif mode == "overlong":
        head = ('<qvx:Message %s><qvx:MonitorCommand qvx:Fill="' % NS).encode()
        tail = b'"/></qvx:Message>'
        fill = 0x100000 - len(head) - len(tail) + 1
        send_all(s, head + b"a" * fill + tail + EVENT)
        wait = 5.0
    elif mode == "raw":
        send_all(s, bytes.fromhex(sys.argv[3]))
        wait = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0
    else:
        print("unknown mode", file=sys.stderr)
        return 2
    print(wait_for_close(s, wait), flush=True)
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
