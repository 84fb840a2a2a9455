#!/usr/bin/env python3
"""Two capture devices whose conversations also carry a logged-in user, against a relay server on
loopback: device 3001 (user "alice") lets the user of device 3002 ("bob") reach it with command 97
"Allow User Device Access", grants it again, withdraws it twice; it also announces its image address
and finally reports "Ready". Every wait is bounded.

    device_access_peer.py PORT

Prints one line per observation; what device 3002's conversation received between two
synchronisation points is printed as "target STEP: ITEM ITEM ..." where ITEM is
"level:DEVICE:LEVEL" (Set Device Access Level), "config:DEVICE", "status:DEVICE", "command:TYPE",
"fences:DEVICE" or "other:TAG[:TYPE]". The periodic "Device Routing Statistics" is left out.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import DevicePeer, attrs, child_text, is_element, qname  # noqa: E402

import conversation_sync  # noqa: E402


def log_in(peer, user, password):
    peer.send("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
              "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>" % (user, password))
    return peer.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID")) is not None


def describe(child):
    local = child.tag.split("}")[-1]
    kind = child.get(qname("Type"), "")
    if local == "CaptureDeviceCommand":
        return "command:%s" % kind
    if local == "MonitorCommand" and kind == "Device Geo-fences":
        return "fences:%s" % child_text(child, "DeviceID")
    return conversation_sync.describe(child)


def collect_until_sync(peer):
    """Everything the peer receives before the answer to its own "Test Message", described."""
    return conversation_sync.collect_until_sync(peer, describe)


def access_command(peer, target, source, user, enable):
    peer.send('<qvx:CaptureDeviceCommand%s><qvx:Enable>%s</qvx:Enable><qvx:Name>%s</qvx:Name>'
              '<qvx:SourceDeviceID>%d</qvx:SourceDeviceID></qvx:CaptureDeviceCommand>' % (
                  attrs(Type="Allow User Device Access", DeviceID=target), "True" if enable else "False",
                  user, source))


def main():
    port = int(sys.argv[1])
    source = DevicePeer(port, 3001)
    print("source login %s" % log_in(source, "alice", "alicepw"), flush=True)
    source.login("Source device")
    source.send_status("Source device")
    print("source start: %s" % " ".join(collect_until_sync(source)), flush=True)
    target = DevicePeer(port, 3002)
    print("target login %s" % log_in(target, "bob", "bobpw"), flush=True)
    target.login("Target device")
    target.send_status("Target device")
    print("target start: %s" % " ".join(collect_until_sync(target)), flush=True)

    source.send('<qvx:MaintenanceMessage qvx:Type="Device Image Address"><qvx:DeviceID>3001</qvx:DeviceID>'
                '<qvx:Address>/snap/3001.jpg</qvx:Address></qvx:MaintenanceMessage>')
    for step in ("grant", "grant-again", "withdraw", "withdraw-again"):
        access_command(source, 3002, 3001, "alice", step.startswith("grant"))
        collect_until_sync(source)  # the server has handled the command
        print("target %s: %s" % (step, " ".join(collect_until_sync(target))), flush=True)

    # The source's conversation becomes ready: the server tells its local monitor handlers.
    source.send('<qvx:MaintenanceMessage qvx:Type="Ready"/>')
    collect_until_sync(source)
    print("ready sent", flush=True)
    source.close()
    target.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
