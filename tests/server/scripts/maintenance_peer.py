#!/usr/bin/env python3
"""Maintenance messages acting on device channels, against a relay server on loopback.

    maintenance_peer.py PORT STEP...

Device 4001 ("Garden camera") and device 4002 ("Kitchen") log in first, then each STEP runs in
order and prints one line:

    SENDER:TYPE:DEVICE[:VALUE]   SENDER "own" (device 4001's conversation) or "other" (4002's)
                                 sends maintenance TYPE for DEVICE; VALUE is the access level
                                 name, the comma-separated feature names or the user name.
                                 Prints "SENDER TYPE: ITEM ..." with what that conversation got.
    find:USER:PASSWORD:TEXT      a monitor logs in and sends "Find Devices" with TEXT; prints
                                 "find TEXT: ITEM ..." with the devices it was told about.

ITEM is "config:DEVICE", "level:DEVICE:LEVEL", "status:DEVICE" or "other:TAG[:TYPE]"; the answer
to the synchronising "Test Message" and the periodic routing statistics are left out. Every wait
is bounded.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import DevicePeer, XmlPeer, attrs, escape, is_element, qname  # noqa: E402

import conversation_sync  # noqa: E402


def server_introduction(child):
    """The server's own introduction of a conversation, which the steps leave out."""
    return is_element(child, "MaintenanceMessage") and child.get(qname("Type")) in (
        "Node Attributes", "Set UDP Port Number", "Set Connection Token", "Send Features", "Ready",
        "Media Recording Status")


def collect_until_sync(peer):
    """What the peer receives before the answer to its own "Test Message", described."""
    return conversation_sync.collect_until_sync(peer, left_out=server_introduction)


def maintenance(kind, device, value):
    inner = "<qvx:DeviceID>%d</qvx:DeviceID>" % device
    if kind == "Set Device Access Level":
        inner += "<qvx:DeviceAccessLevel>%s</qvx:DeviceAccessLevel>" % escape(value)
    elif kind == "Device Allowed Features":
        inner += "<qvx:DeviceFeatures>%s</qvx:DeviceFeatures>" % "".join(
            "<qvx:DeviceFeature%s/>" % attrs(Name=name) for name in value.split(",") if name)
    elif kind == "Device User":
        inner += "<qvx:Name>%s</qvx:Name>" % escape(value)
    return '<qvx:MaintenanceMessage qvx:Type="%s">%s</qvx:MaintenanceMessage>' % (kind, inner)


def find(port, user, password, text):
    monitor = XmlPeer(port)
    try:
        monitor.send("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                     "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>"
                     % (escape(user), escape(password)))
        if monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID")) is None:
            return ["no-login"]
        collect_until_sync(monitor)  # whatever the login itself brings
        monitor.send('<qvx:MaintenanceMessage qvx:Type="Find Devices"><qvx:Name>%s</qvx:Name>'
                     '</qvx:MaintenanceMessage>' % escape(text))
        # A found device is queued on the conversation and leaves with its next drained output, which
        # may come after the answer to the first synchronisation: a few more rounds let it arrive.
        seen = collect_until_sync(monitor)
        for _ in range(3):
            if any(item.startswith("status:") for item in seen):
                break
            seen += collect_until_sync(monitor)
        return seen
    finally:
        monitor.close()


def main():
    port = int(sys.argv[1])
    peers = {"own": DevicePeer(port, 4001), "other": DevicePeer(port, 4002)}
    try:
        for peer, name in ((peers["own"], "Garden camera"), (peers["other"], "Kitchen")):
            peer.login(name)
            peer.send_status(name)
            collect_until_sync(peer)
        print("logged in", flush=True)
        for step in sys.argv[2:]:
            parts = step.split(":")
            if parts[0] == "find":
                print("find %s: %s" % (parts[3], " ".join(find(port, parts[1], parts[2], parts[3]))),
                      flush=True)
                continue
            sender, kind, device = parts[0], parts[1], int(parts[2])
            value = parts[3] if len(parts) > 3 else ""
            peers[sender].send(maintenance(kind, device, value))
            print("%s %s: %s" % (sender, kind, " ".join(collect_until_sync(peers[sender]))), flush=True)
    finally:
        for peer in peers.values():
            peer.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
