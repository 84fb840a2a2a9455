"""Reading an XML conversation with the relay server up to a synchronisation point: the peer sends a
"Test Message" maintenance message, and everything the server sends before its "Test Message
Received" answer is what the earlier steps caused. Standard library only; every wait is bounded.

Shared by the scripts beside it (they import it by name: a script's own folder is on the path).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from xml_peer import child_text, is_element, qname  # noqa: E402

READ_TIMEOUT = 10.0  # seconds one read may wait
MAX_READS = 200  # documents read at the most before the answer must have come


def describe(child):
    """One received element as "level:DEVICE:LEVEL" (Set Device Access Level), "config:DEVICE",
    "status:DEVICE" or "other:TAG[:TYPE]"."""
    local = child.tag.split("}")[-1]
    kind = child.get(qname("Type"), "")
    if local == "MaintenanceMessage" and kind == "Set Device Access Level":
        return "level:%s:%s" % (child_text(child, "DeviceID"), child_text(child, "DeviceAccessLevel"))
    if local == "CaptureDeviceConfig":
        return "config:%s" % child.get(qname("DeviceID"), "")
    if local == "CaptureDeviceStatus":
        return "status:%s" % child.get(qname("DeviceID"), "")
    return "other:%s" % local if not kind else "other:%s:%s" % (local, kind)


def collect_until_sync(peer, describe=describe, left_out=lambda child: False):
    """What `peer` receives before the answer to its own "Test Message", each element as `describe`
    gives it; the periodic "Device Routing Statistics" and the elements `left_out` accepts are passed
    over. A read that times out ends the list with "timeout"."""
    peer.send('<qvx:MaintenanceMessage qvx:Type="Test Message"/>')
    seen = []
    for _ in range(MAX_READS):
        root = peer.read(READ_TIMEOUT)
        if root is None:
            seen.append("timeout")
            break
        done = False
        for child in root:
            if is_element(child, "MaintenanceMessage", "Test Message Received"):
                done = True
            elif is_element(child, "MonitorCommand", "Device Routing Statistics"):
                pass  # sent every period, whenever it falls due
            elif not left_out(child):
                seen.append(describe(child))
        if done:
            break
    return seen
