#!/usr/bin/env python3
"""Device reports through the relay server, on loopback only. Every wait is bounded.

    report_peer.py PORT DEVICE_ID HANDSHAKE_DIR

Two monitors ("user1", "user2") log in over binary frames, then the device logs in with one video
channel in its status. HANDSHAKE_DIR/ready is written and the peers wait for HANDSHAKE_DIR/go. The
device then sends, in this order: channel parameters (type 34: channel 0, encoder 0, bitrate 512000,
frame rate 25), the same channel parameters again, a battery report (type 28: flags 0x1C, partial
power 0.75), a location (type 19: latitude 48.5, longitude 11.25) and a signal report (type 20,
byte 200), which ends the series. Each monitor reads packets until it has the signal report and
prints "monitorN TYPES t1,t2,..." (the packet types it received, in order), or "monitorN timeout".
HANDSHAKE_DIR/sent is written; the peers stay connected until HANDSHAKE_DIR/finish, then print
"done".
"""
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from binary_peer import FramePeer, TIMEOUT, wait_file, xml  # noqa: E402


def packet(packet_type, fields):
    return b"QVX" + struct.pack("<BB", packet_type, 2) + fields


def monitor_read(peer, number, results):
    types = []
    deadline = time.monotonic() + TIMEOUT
    while True:
        body = peer.next_body(deadline)
        if body is None:
            results[number] = None
            return
        if not body.startswith(b"QVX") or len(body) < 4:
            continue
        types.append(body[3])
        if body[3] == 20:
            results[number] = types
            return


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    port, device_id, handshake = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    monitors = []
    for name in ("user1", "user2"):
        peer = FramePeer(port)
        peer.send(xml("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                      "<qvx:Password>secret</qvx:Password></qvx:MonitorIdentification>" % name))
        monitors.append(peer)
    device = FramePeer(port)
    device.send(xml('<qvx:CaptureDeviceConfig qvx:DeviceModel="report_peer" qvx:SoftwareVersion="1.0" '
                    'qvx:DeviceID="%d" qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/>'
                    '</qvx:CaptureDeviceConfig>' % device_id))
    device.send(xml('<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Report device</qvx:Name>'
                    '<qvx:VideoChannels><qvx:VideoChannel qvx:Name="Camera"/></qvx:VideoChannels>'
                    '</qvx:CaptureDeviceStatus>' % device_id))
    with open(os.path.join(handshake, "ready"), "w") as f:
        f.write("ready\n")
    if not wait_file(os.path.join(handshake, "go")):
        print("no go")
        return 1
    results = {}
    readers = [threading.Thread(target=monitor_read, args=(monitors[i], i, results)) for i in range(2)]
    for reader in readers:
        reader.start()
    channel_values = packet(34, struct.pack("<IIIIII", device_id, 0, 0, 512000, 25, 0))
    device.send(channel_values)
    device.send(channel_values)
    device.send(packet(28, struct.pack("<IIIII", device_id, 0x1C, 75, 0, 0)))
    latitude = int(48.5 / 90.0 * 2147483647.0)
    longitude = int(11.25 / 180.0 * 2147483647.0)
    device.send(packet(19, struct.pack("<IIiii", 0x8, device_id, latitude, longitude, 0)))
    device.send(packet(20, struct.pack("<IB", device_id, 200)))
    for reader in readers:
        reader.join(TIMEOUT)
    for i in range(2):
        types = results.get(i)
        if types is None:
            print("monitor%d timeout" % (i + 1))
        else:
            print("monitor%d TYPES %s" % (i + 1, ",".join(str(t) for t in types)))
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
