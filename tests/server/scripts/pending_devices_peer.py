#!/usr/bin/env python3
"""Devices queued for a monitor's conversation, against a relay server on loopback.

    pending_devices_peer.py PORT BEFORE AFTER

BEFORE devices (ids 6001...) log in, named "Sensor N". Then monitor "anna" logs in and sends "Ready";
from then on it only reads: it sends nothing more, so whatever reaches it was sent by the server on
its own. It prints "before: ID ..." with the devices introduced to it. Then AFTER more devices log in
(ids following), and it prints "after: ID ..." with the devices it is told about. Last, monitor "carol"
(who may only search) sends "Find Devices" with "Sensor" and, again without sending anything else,
prints "found: ID ..." with the devices it gets. Each wait stops once every expected device came, or
after a bounded time; "done" ends the run.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import DevicePeer, XmlPeer, escape, is_element, qname  # noqa: E402

TIMEOUT = 10.0
FIRST_ID = 6001


def login_monitor(port, user, password):
    monitor = XmlPeer(port)
    monitor.send("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                 "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>"
                 % (escape(user), escape(password)))
    if monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID")) is None:
        raise SystemExit("no login for %s" % user)
    return monitor


def collect_configs(peer, expected, seen):
    """Reads (sending nothing) until every id of `expected` had its configuration, or time runs out."""
    deadline = time.monotonic() + TIMEOUT
    while not expected <= seen:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        root = peer.read(remaining)
        if root is None:
            break
        for child in root:
            if child.tag == qname("CaptureDeviceConfig"):
                seen.add(int(child.get(qname("DeviceID"), "0")))
    return seen


def log_in_devices(port, first, count, devices):
    for device_id in range(first, first + count):
        device = DevicePeer(port, device_id)
        device.login("Sensor %d" % device_id)
        device.send_status("Sensor %d" % device_id)
        if not device.sync():
            raise SystemExit("device %d not answered" % device_id)
        devices.append(device)


def main():
    port, before, after = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    devices = []
    try:
        log_in_devices(port, FIRST_ID, before, devices)
        anna = login_monitor(port, "anna", "annapw")
        anna.send('<qvx:MaintenanceMessage qvx:Type="Ready"/>')
        seen = collect_configs(anna, set(range(FIRST_ID, FIRST_ID + before)), set())
        print("before: %s" % " ".join(str(i) for i in sorted(seen)), flush=True)

        log_in_devices(port, FIRST_ID + before, after, devices)
        later = set(range(FIRST_ID + before, FIRST_ID + before + after))
        seen = collect_configs(anna, later, set()) & later
        print("after: %s" % " ".join(str(i) for i in sorted(seen)), flush=True)

        carol = login_monitor(port, "carol", "carolpw")
        carol.send('<qvx:MaintenanceMessage qvx:Type="Find Devices"><qvx:Name>Sensor</qvx:Name>'
                   '</qvx:MaintenanceMessage>')
        found = collect_configs(carol, set(range(FIRST_ID, FIRST_ID + before + after)), set())
        print("found: %s" % " ".join(str(i) for i in sorted(found)), flush=True)
        carol.close()
        anna.close()
    finally:
        for device in devices:
            device.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
