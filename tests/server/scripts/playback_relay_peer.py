#!/usr/bin/env python3
"""Playback packets from a device through the relay server, on loopback only. Every wait is bounded.

    playback_relay_peer.py PORT DEVICE_ID HANDSHAKE_DIR ROUNDS

Two monitors ("user1", "user2") log in over binary frames, then the device DEVICE_ID logs in.
HANDSHAKE_DIR/ready is written; the peers wait for HANDSHAKE_DIR/go, which holds four numbers: the
device conversation's context id, the monitor ids of user1 and user2, and the position of a local
monitor handler inside the server.

Binary packets: "QVX", type byte, version 2, little-endian fields, payload.
  6, 7, 38 (playback video, audio, end of stream): monitor count u32 and ids u32, playback values
     1, 2, 3, 4 (u32 each), device id, channel, index, flags, payload length (u32 each), timestamp u64,
     payload.
  32 (playback location list): monitor count and ids, timestamp u64, flags, device id (u32),
     latitude, longitude, altitude (i32, degrees / 90 or / 180 times 2^31 - 1, metres times 10),
     playback value 4 u32, channel u32, byte E i8.

A packet whose device id is the conversation's own context id goes to the monitor channel first in
its list, without that first id; one carrying the device's id goes to the local monitor handler at
the position first in its list. In ROUNDS rounds the device sends each monitor one playback video or
audio packet (a list of three ids, seeded payloads of 0 to 20,000 bytes), every fifth round a
playback location list (a list of one id), and every seventh round three packets that must reach no
monitor (another device's id; a monitor id that does not exist; a location list without a list), plus
one packet for the local handler with the payload "local R". At the end each monitor gets an end of
stream packet. The device never runs more than 10 rounds ahead of the slower monitor.

Printed: "monitorN MATCH COUNT SHA256" when monitor N received exactly the packets addressed to it,
in order and byte for byte as the server must rebuild them (first list id removed, coordinates
re-encoded from their decoded values), else "monitorN MISMATCH ..." or "monitorN timeout";
"handler SENT N" (packets sent for the local handler). HANDSHAKE_DIR/sent is written; the peers stay
connected until HANDSHAKE_DIR/finish, then print "done".
"""
import hashlib
import math
import os
import random
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from binary_peer import FramePeer, TIMEOUT, wait_file, xml  # noqa: E402

# Packets a monitor may have outstanding (sent, not yet read): few enough that the server's output
# queue of a conversation (256 KiB) always holds them, whatever their sizes.
AHEAD = 4
PLAYBACK_TYPES = (6, 7, 38, 32)


def header(packet_type):
    return b"QVX" + struct.pack("<BB", packet_type, 2)


def monitor_list(ids):
    return struct.pack("<I", len(ids)) + b"".join(struct.pack("<I", i) for i in ids)


def playback(packet_type, ids, device_id, index, flags, timestamp, payload):
    return (header(packet_type) + monitor_list(ids) +
            struct.pack("<IIIIIIIIIQ", index * 3, 0x10000 + index, 1 << 20, 0xFEEDBEEF, device_id, 1, index,
                        flags, len(payload), timestamp) + payload)


def playback_location(ids, device_id, index, latitude, longitude, altitude):
    return (header(32) + monitor_list(ids) +
            struct.pack("<QIIiiiIIb", 1700000000000000 + index, 0x18, device_id, latitude, longitude, altitude,
                        index, 2, -5))


def truncate_int32(value):
    return max(-2147483648, min(2147483647, math.trunc(value)))


def expected_body(body):
    """The packet as the server must send it on: the first id of its list removed; a location list's
    coordinates decoded and encoded again as the server's writer does (doubles, truncated)."""
    count = struct.unpack_from("<I", body, 5)[0]
    ids = struct.unpack_from("<%dI" % count, body, 9)
    rest = body[9 + 4 * count:]
    if body[3] == 32:
        timestamp, flags, device, lat, lon, alt = struct.unpack_from("<QIIiii", rest, 0)
        lat = truncate_int32(lat / 2147483647.0 * 90.0 / 90.0 * 2147483647.0)
        lon = truncate_int32(lon / 2147483647.0 * 180.0 / 180.0 * 2147483647.0)
        alt = truncate_int32(alt / 10.0 * 10.0)
        rest = struct.pack("<QIIiii", timestamp, flags, device, lat, lon, alt) + rest[28:]
    return body[:5] + monitor_list(ids[1:]) + rest


class Progress:
    def __init__(self, monitors):
        self.condition = threading.Condition()
        self.received = [0] * monitors

    def advance(self, monitor):
        with self.condition:
            self.received[monitor] += 1
            self.condition.notify_all()

    def wait_ahead(self, sent, deadline):
        """Waits until every monitor has read all but fewer than AHEAD of the packets sent to it
        (`sent` holds the count per monitor)."""
        with self.condition:
            while any(s - r >= AHEAD for s, r in zip(sent, self.received)):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self.condition.wait(remaining)
        return True


def monitor_read(peer, number, progress, results):
    bodies = []
    deadline = time.monotonic() + TIMEOUT
    while True:
        body = peer.next_body(deadline)
        if body is None:
            results[number] = None
            return
        if not body.startswith(b"QVX") or len(body) < 5 or body[3] not in PLAYBACK_TYPES:
            continue
        bodies.append(body)
        progress.advance(number)
        if body[3] == 38:
            results[number] = bodies
            return


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    port, device_id, handshake, rounds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    monitors = []
    for name in ("user1", "user2"):
        peer = FramePeer(port)
        peer.send(xml("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                      "<qvx:Password>secret</qvx:Password></qvx:MonitorIdentification>" % name))
        monitors.append(peer)
    device = FramePeer(port)
    device.send(xml('<qvx:CaptureDeviceConfig qvx:DeviceModel="playback_relay_peer" qvx:SoftwareVersion="1.0" '
                    'qvx:DeviceID="%d" qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/>'
                    '</qvx:CaptureDeviceConfig>' % device_id))
    device.send(xml('<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Playback device</qvx:Name>'
                    '</qvx:CaptureDeviceStatus>' % device_id))
    with open(os.path.join(handshake, "ready"), "w") as f:
        f.write("ready\n")
    go = os.path.join(handshake, "go")
    if not wait_file(go):
        print("no go")
        return 1
    with open(go) as f:
        context_id, monitor1, monitor2, handler = (int(v) for v in f.read().split())
    monitor_ids = (monitor1, monitor2)

    progress = Progress(2)
    results = {}
    readers = [threading.Thread(target=monitor_read, args=(monitors[i], i, progress, results)) for i in range(2)]
    for reader in readers:
        reader.start()
    rng = random.Random(1907)
    sizes = (0, 1, 999, 1000, 1001, 1400, 4096, 20000)
    expected = [[], []]
    handler_sent = 0
    deadline = time.monotonic() + TIMEOUT
    for r in range(rounds):
        if not progress.wait_ahead([len(e) for e in expected], deadline):
            break
        for i in range(2):
            payload = rng.randbytes(rng.choice(sizes))
            body = playback(6 if r % 3 else 7, [monitor_ids[i], 700 + r, 9], context_id, r, 1 | 2 if r % 4 else 1,
                            1000 * r, payload)
            device.send(body)
            expected[i].append(expected_body(body))
            if r % 5 == 0:
                body = playback_location([monitor_ids[i]], context_id, r, rng.randint(-2**31, 2**31 - 1),
                                         rng.randint(-2**31, 2**31 - 1), rng.randint(-100000, 100000))
                device.send(body)
                expected[i].append(expected_body(body))
        if r % 7 == 0:
            # Another device's id on this conversation, a monitor that does not exist, an empty list.
            device.send(playback(6, [monitor_ids[0]], device_id + 1000, r, 3, 0, b"not yours"))
            device.send(playback(7, [monitor1 + monitor2 + 1000], context_id, r, 3, 0, b"nobody"))
            device.send(playback_location([], context_id, r, 1, 2, 3))
            device.send(playback(6, [handler, 5], device_id, r, 3, 0, b"local %d" % r))
            handler_sent += 1
    for i in range(2):
        body = playback(38, [monitor_ids[i]], context_id, rounds, 3, 0, b"")
        device.send(body)
        expected[i].append(expected_body(body))
    for reader in readers:
        reader.join(TIMEOUT)
    for i in range(2):
        bodies = results.get(i)
        if bodies is None:
            print("monitor%d timeout" % (i + 1))
        elif bodies != expected[i]:
            first = next((k for k in range(min(len(bodies), len(expected[i]))) if bodies[k] != expected[i][k]),
                         min(len(bodies), len(expected[i])))
            print("monitor%d MISMATCH got %d expected %d first difference at %d" %
                  (i + 1, len(bodies), len(expected[i]), first))
        else:
            digest = hashlib.sha256(b"".join(bodies)).hexdigest()
            print("monitor%d MATCH %d %s" % (i + 1, len(bodies), digest))
    print("handler SENT %d" % handler_sent)
    sys.stdout.flush()
    with open(os.path.join(handshake, "sent"), "w") as f:
        f.write("sent\n")
    wait_file(os.path.join(handshake, "finish"))
    for peer in monitors + [device]:
        peer.close()
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
