#!/usr/bin/env python3
"""A UDP relay between one client and one server on loopback that drops datagrams.

Usage: lossy_udp_relay.py SERVER_PORT DROP_EVERY SEED PORT_FILE STOP_FILE [MAX_SECONDS]

Binds 127.0.0.1 on a free port and writes that port to PORT_FILE. The first sender becomes the
client: its datagrams go to SERVER_PORT, the server's go back to it. In each direction every
DROP_EVERY-th datagram is dropped, plus about one in DROP_EVERY more chosen by a generator seeded with
SEED, so that a failure repeats; about one in DROP_EVERY of the others is held back and sent after the
next datagram of its direction (reordering), or after 50 ms when none follows. Ends when STOP_FILE exists or after MAX_SECONDS (default 120) and
prints "relayed N dropped M reordered R".
"""
import os
import random
import select
import socket
import sys
import time


def main():
    server_port = int(sys.argv[1])
    drop_every = int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]))
    port_file, stop_file = sys.argv[4], sys.argv[5]
    max_seconds = float(sys.argv[6]) if len(sys.argv) > 6 else 120.0
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    server = ("127.0.0.1", server_port)
    client = None
    counts = {"up": 0, "down": 0}
    relayed = dropped = reordered = 0
    held = {}  # direction -> (data, target) held back for reordering
    deadline = time.monotonic() + max_seconds
    while time.monotonic() < deadline and not os.path.exists(stop_file):
        ready, _, _ = select.select([sock], [], [], 0.05)
        if not ready:
            for data, target in held.values():
                sock.sendto(data, target)
                relayed += 1
            held.clear()
            continue
        data, sender = sock.recvfrom(65535)
        if sender == server:
            if client is None:
                continue
            direction, target = "down", client
        else:
            if client is None:
                client = sender
            if sender != client:
                continue
            direction, target = "up", server
        counts[direction] += 1
        if counts[direction] % drop_every == 0 or rng.randrange(drop_every) == 0:
            dropped += 1
            continue
        if direction not in held and rng.randrange(drop_every) == 0:
            held[direction] = (data, target)
            continue
        sock.sendto(data, target)
        relayed += 1
        if direction in held:
            late, late_target = held.pop(direction)
            sock.sendto(late, late_target)
            relayed += 1
            reordered += 1
    print("relayed %d dropped %d reordered %d" % (relayed, dropped, reordered))


if __name__ == "__main__":
    main()
