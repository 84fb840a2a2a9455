#!/usr/bin/env python3
"""A GPS tracker peer for tests: sends tracker report texts to a relay server and prints what it gets.

  tracker_peer.py tcp HOST PORT TEXT...   one TCP conversation: the texts in order, then the write
                                           side is closed and every answer the server sends until it
                                           closes (or --acks answers) is printed as
                                           "RECEIVED <answer>", then "CLOSED".
  tracker_peer.py udp HOST PORT TEXT...   one datagram per text from one socket.

Texts are sent as given, with "\\n" written as a line feed; "@REPORT:<id>" is short for a version-1
"*HQ," report of tracker <id>. Every wait is bounded (--timeout seconds, 20 by default).
"""
import argparse
import socket
import sys
import time


def expand(text):
    if text.startswith("@REPORT:"):
        tracker = text[len("@REPORT:"):]
        return ("*HQ,%s,V1,120517,A,5105.9792,N,00207.9551,W,000.00,000,061216,FFFFFBFF,234,10,0,0,6#"
                % tracker)
    return text.replace("\\n", "\n")


def run_tcp(host, port, texts, timeout, acks):
    deadline = time.monotonic() + timeout
    received = b""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        for text in texts:
            sock.sendall(expand(text).encode("latin-1"))
        sock.shutdown(socket.SHUT_WR)
        while time.monotonic() < deadline:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
            if acks and received.count(b"#") >= acks:
                break
    for reply in received.decode("latin-1").split("#"):
        if reply:
            print("RECEIVED %s#" % reply)
    print("CLOSED")


def run_udp(host, port, texts):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for text in texts:
            sock.sendto(expand(text).encode("latin-1"), (host, port))
    print("SENT %d" % len(texts))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["tcp", "udp"])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("texts", nargs="+")
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--acks", type=int, default=0,
                        help="stop after this many answers instead of waiting for the server to close")
    args = parser.parse_args()
    if args.mode == "tcp":
        run_tcp(args.host, args.port, args.texts, args.timeout, args.acks)
    else:
        run_udp(args.host, args.port, args.texts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
