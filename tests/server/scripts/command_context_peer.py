#!/usr/bin/env python3
"""A monitor on the relay server's binary frames, on loopback, that asks a local device to start a media
output stream (command 80 "Set Media Output Stream"). Standard library only; every wait is bounded.

  command_context_peer.py PORT DEVICE_ID

The monitor logs in as anna (password "secret"), sends the command and pings; the answer to the ping
means the command has been handled. Prints "handled" or what went wrong, then "done".
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import monitor_peer  # noqa: E402

TIMEOUT = 20.0


def main(argv):
    port, device_id = int(argv[0]), int(argv[1])
    monitor = binary_peer.CommandPeer(port)
    monitor.send(monitor_peer.identification("anna", "secret"))
    if not monitor.ping(TIMEOUT):
        print("login ping unanswered")
        return 1
    monitor.send(binary_peer.xml(
        '<qvx:CaptureDeviceCommand qvx:Type="Set Media Output Stream" qvx:DeviceID="%d">'
        '<qvx:Index>0</qvx:Index><qvx:Enable>true</qvx:Enable><qvx:Name>Out</qvx:Name>'
        '</qvx:CaptureDeviceCommand>' % device_id))
    print("handled" if monitor.ping(TIMEOUT) else "command ping unanswered")
    monitor.close()
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
