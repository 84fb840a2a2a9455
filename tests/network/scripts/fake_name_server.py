#!/usr/bin/env python3
"""Fake DNS and NetBIOS name servers for the resolver tests. Run only inside a network namespace the
test made (they bind the well-known ports 53 and 137). Each prints "ready" once bound, then one line per
query it receives, and ends by itself after COUNT queries or its time limit.

  dns COUNT KIND[,KIND...] [IDLE]     bind 127.0.0.1:53; answer every query with the listed answers
  netbios COUNT KIND[,KIND...] [IDLE] bind 0.0.0.0:137 (broadcasts too); the same for NetBIOS queries

IDLE (seconds, default 30) ends the server early when no query comes for that long.

Answer kinds (ADDR is a dotted address):
  good:ADDR          the right answer
  wrong-id:ADDR      identifier + 1
  wrong-name:ADDR    another name in the question (NetBIOS: in the record)
  wrong-type:ADDR    question type AAAA (NetBIOS: record type NBSTAT)
  not-response:ADDR  the response bit clear
  other-address:ADDR the right answer from 127.0.0.2, same port
  other-port:ADDR    the right answer from port 5353 (NetBIOS: 1137)
  loop               the answer record's name is a pointer to itself
  truncated:ADDR     the address record's data runs past the end of the datagram
  none               no answer

Query line: "query <id> <flags> <dest> <length> <hex of the whole datagram>".
"""
import socket
import struct
import sys
import time

TIMEOUT = 30.0
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux value; older Pythons lack the name


def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def read_name(data, pos):
    labels = []
    while data[pos] != 0:
        n = data[pos]
        labels.append(data[pos + 1:pos + 1 + n])
        pos += 1 + n
    return labels, pos + 1


def addr_bytes(text):
    return socket.inet_aton(text)


def dns_answer(query, kind, arg):
    qid, = struct.unpack(">H", query[:2])
    labels, end = read_name(query, 12)
    question = query[12:end]
    qtype, qclass = 1, 1
    flags = 0x8180
    if kind == "wrong-id":
        qid = (qid + 1) & 0xFFFF
    if kind == "wrong-name":
        question = dns_name("evil.example")
    if kind == "wrong-type":
        qtype = 28
    if kind == "not-response":
        flags = 0x0180
    head = struct.pack(">6H", qid, flags, 1, 1, 0, 0) + question + struct.pack(">HH", qtype, qclass)
    if kind == "loop":
        here = len(head)
        return head + struct.pack(">H", 0xC000 | here) + struct.pack(">HHIH", 1, 1, 60, 4) + addr_bytes("6.6.6.6")
    if kind == "truncated":
        return head + struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 40) + addr_bytes(arg)
    return head + struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + addr_bytes(arg)


def netbios_name(text):
    raw = text.upper()[:15].ljust(15).encode() + b"\0"
    return bytes([32]) + bytes(c for b in raw for c in (65 + (b >> 4), 65 + (b & 15))) + b"\0"


def netbios_answer(query, kind, arg):
    qid, = struct.unpack(">H", query[:2])
    name = query[12:12 + 34]  # length byte 32, 32 encoded bytes, the zero byte
    rtype = 32
    flags = 0x8500
    if kind == "wrong-id":
        qid = (qid + 1) & 0xFFFF
    if kind == "wrong-name":
        name = netbios_name("EVIL")
    if kind == "wrong-type":
        rtype = 33
    if kind == "not-response":
        flags = 0x0500
    head = struct.pack(">6H", qid, flags, 0, 1, 0, 0)
    if kind == "loop":
        return head + struct.pack(">H", 0xC00C) + struct.pack(">HHIH", 32, 1, 300, 6) + b"\x60\x00" + addr_bytes("6.6.6.6")
    if kind == "truncated":
        return head + name + struct.pack(">HHIH", 32, 1, 300, 60) + b"\x60\x00" + addr_bytes(arg)
    return head + name + struct.pack(">HHIH", rtype, 1, 300, 6) + b"\x60\x00" + addr_bytes(arg)


def main():
    proto, count, kinds = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
    idle = float(sys.argv[4]) if len(sys.argv) > 4 else TIMEOUT
    port = 53 if proto == "dns" else 137
    other_port = 5353 if proto == "dns" else 1137
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("127.0.0.1" if proto == "dns" else "", port))
    s.settimeout(min(idle, TIMEOUT))
    other_addr = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_addr.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    other_addr.bind(("127.0.0.2", port))
    other_port_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_port_sock.bind(("", other_port))
    print("ready", flush=True)
    deadline = time.time() + TIMEOUT
    for _ in range(count):
        try:
            data, anc, _, peer = s.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            break
        dest = "?"
        for level, ctype, cdata in anc:
            if level == socket.IPPROTO_IP and ctype == IP_PKTINFO:
                dest = socket.inet_ntoa(cdata[8:12])
        qid, flags = struct.unpack(">HH", data[:4])
        print("query %04x %04x %s %d %s" % (qid, flags, dest, len(data), data.hex()), flush=True)
        for entry in kinds:
            kind, _, arg = entry.partition(":")
            if kind == "none" or time.time() > deadline:
                continue
            reply = dns_answer(data, kind, arg) if proto == "dns" else netbios_answer(data, kind, arg)
            sender = s
            if kind == "other-address":
                sender = other_addr
            elif kind == "other-port":
                sender = other_port_sock
            sender.sendto(reply, peer)
            time.sleep(0.05)
    print("done", flush=True)


if __name__ == "__main__":
    main()
