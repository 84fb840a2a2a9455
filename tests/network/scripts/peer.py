#!/usr/bin/env python3
"""Outside peers for the network tests, on loopback only. Each mode prints its first line at once
(the port it bound, or "ready"), then its findings, and ends by itself within its time limit.

  udp-echo COUNT             bind UDP, echo COUNT datagrams; print "<sender port> <length>" for each
  udp-send PORT SIZE...      send one datagram of each SIZE to PORT from a socket of its own
  tcp-sink [slow]            accept one connection, read to the end; print "<bytes> <sha256>"
  tcp-echo                   accept one connection, echo everything; print "<bytes> <sha256>"
  tcp-close [BYTES]          accept one connection, read BYTES (default 0), then close it
  tcp-source PORT BYTES SEED connect to PORT, send BYTES seeded random bytes, close; print the sha256
  tcp-connect PORT COUNT     connect COUNT times to PORT, each time read "hello" and close
"""
import hashlib
import random
import socket
import sys
import time

TIMEOUT = 60.0


def udp_echo(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(TIMEOUT)
    print(s.getsockname()[1], flush=True)
    for _ in range(count):
        data, addr = s.recvfrom(65535)
        print(addr[1], len(data), flush=True)
        s.sendto(data, addr)


def udp_send(port, sizes):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1], flush=True)
    for i, size in enumerate(sizes):
        s.sendto(bytes((i + k) % 251 for k in range(size)), ("127.0.0.1", port))
        time.sleep(0.01)


def listen_one(rcvbuf=None):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(TIMEOUT)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(TIMEOUT)
    srv.close()
    return conn


def tcp_sink(slow):
    conn = listen_one(4096 if slow else None)
    digest = hashlib.sha256()
    total = 0
    buf = bytearray(4096 if slow else 1 << 20)
    view = memoryview(buf)
    next_pause = 1 << 20
    while True:
        n = conn.recv_into(buf)
        if n == 0:
            break
        digest.update(view[:n])
        total += n
        if slow and total >= next_pause:
            next_pause += 1 << 20
            time.sleep(0.002)
    print(total, digest.hexdigest(), flush=True)


def tcp_echo():
    conn = listen_one()
    digest = hashlib.sha256()
    total = 0
    while True:
        data = conn.recv(1 << 20)
        if not data:
            break
        digest.update(data)
        total += len(data)
        conn.sendall(data)
    conn.shutdown(socket.SHUT_WR)
    print(total, digest.hexdigest(), flush=True)


def tcp_close(nbytes):
    conn = listen_one()
    got = 0
    while got < nbytes:
        data = conn.recv(65536)
        if not data:
            break
        got += len(data)
    conn.close()
    print("closed", got, flush=True)


def tcp_source(port, nbytes, seed):
    data = random.Random(seed).randbytes(nbytes)
    print("ready", flush=True)
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.sendall(data)
    s.close()
    print(hashlib.sha256(data).hexdigest(), flush=True)


def tcp_connect(port, count):
    print("ready", flush=True)
    ok = 0
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        data = b""
        while len(data) < 5:
            chunk = s.recv(5 - len(data))
            if not chunk:
                break
            data += chunk
        if data == b"hello":
            ok += 1
        s.close()
    print(ok, flush=True)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "udp-echo":
        udp_echo(int(args[0]))
    elif mode == "udp-send":
        udp_send(int(args[0]), [int(a) for a in args[1:]])
    elif mode == "tcp-sink":
        tcp_sink(bool(args) and args[0] == "slow")
    elif mode == "tcp-echo":
        tcp_echo()
    elif mode == "tcp-close":
        tcp_close(int(args[0]) if args else 0)
    elif mode == "tcp-source":
        tcp_source(int(args[0]), int(args[1]), int(args[2]))
    elif mode == "tcp-connect":
        tcp_connect(int(args[0]), int(args[1]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
