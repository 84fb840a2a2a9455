#!/usr/bin/env python3
"""A misbehaving SNTP server for tests: answers the Nth request it receives with the Nth scenario.

usage: sntp_fake_server.py ADDRESS PORT READY_FILE SCENARIO...

Scenarios:
  good            a correct server reply (mode 4, stratum 2, our transmit time echoed as originate)
  wrong_port      a correct reply, but sent from port PORT+1000
  wrong_originate a reply whose originate time is not the request's transmit time
  zero_stratum    a reply with stratum 0 (kiss-of-death)
  zero_transmit   a reply without transmit time
  short           the first 47 bytes of a correct reply
  twice           a correct reply, sent two times
Writes READY_FILE once it listens; exits after the last scenario or after 20 s.
"""
import socket
import struct
import sys
import time

NTP_TO_UNIX = 2208988800


def ntp_now():
    now = time.time()
    seconds = int(now)
    fraction = int((now - seconds) * (1 << 32))
    return ((seconds + NTP_TO_UNIX) & 0xFFFFFFFF) << 32 | fraction


def reply_to(request, scenario):
    originate = request[40:48]
    if scenario == "wrong_originate":
        originate = bytes(b ^ 0x5A for b in originate)
    stratum = 0 if scenario == "zero_stratum" else 2
    receive = ntp_now()
    transmit = 0 if scenario == "zero_transmit" else ntp_now()
    packet = struct.pack(">BBbbII4s", 0x24, stratum, 6, -20, 0, 0, b"LOCL")
    packet += struct.pack(">Q", receive)  # reference time
    packet += originate
    packet += struct.pack(">QQ", receive, transmit)
    assert len(packet) == 48
    return packet[:47] if scenario == "short" else packet


def main():
    address, port, ready_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    scenarios = sys.argv[4:]
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((address, port + 1000))
    with open(ready_file, "w") as ready:
        ready.write("ready\n")
    deadline = time.time() + 20
    for scenario in scenarios:
        request = None
        while request is None:
            left = deadline - time.time()
            if left <= 0:
                return 1
            server.settimeout(left)
            try:
                data, peer = server.recvfrom(512)
            except socket.timeout:
                return 1
            if len(data) >= 48 and data[0] & 7 == 3:
                request = data
        packet = reply_to(request, scenario)
        sender = other if scenario == "wrong_port" else server
        sender.sendto(packet, peer)
        if scenario == "twice":
            sender.sendto(packet, peer)
        print("answered", scenario, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
