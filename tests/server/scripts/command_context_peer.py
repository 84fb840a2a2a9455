#!/usr/bin/env python3
"""A monitor on the relay server's binary frames, on loopback, that sends device commands to a local
device. Standard library only; every wait is bounded.

  command_context_peer.py PORT DEVICE_ID STEP...

The monitor logs in as anna (password "secret"). Each STEP sends one command and pings; the answer to
the ping means the command has been handled, and the step prints "STEP handled" (or what went wrong):
  output     80 "Set Media Output Stream" (index 0, enabled, named "Out")
  start      1 "Start Streaming" of video channel 0
  stop-all   114 "Stop all streams" of the device
"done" at the end.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import monitor_peer  # noqa: E402

TIMEOUT = 20.0

COMMANDS = {
    "output": ('Set Media Output Stream', '<qvx:Index>0</qvx:Index><qvx:Enable>true</qvx:Enable>'
                                          '<qvx:Name>Out</qvx:Name>'),
    "start": ('Start Streaming', '<qvx:MediaType>Video</qvx:MediaType><qvx:Index>0</qvx:Index>'),
    "stop-all": ('Stop all streams', ''),
}


def main(argv):
    port, device_id, steps = int(argv[0]), int(argv[1]), argv[2:]
    monitor = binary_peer.CommandPeer(port)
    monitor.send(monitor_peer.identification("anna", "secret"))
    if not monitor.ping(TIMEOUT):
        print("login ping unanswered")
        return 1
    for step in steps:
        kind, children = COMMANDS[step]
        monitor.send(binary_peer.xml('<qvx:CaptureDeviceCommand qvx:Type="%s" qvx:DeviceID="%d">%s'
                                     '</qvx:CaptureDeviceCommand>' % (kind, device_id, children)))
        print("%s %s" % (step, "handled" if monitor.ping(TIMEOUT) else "ping unanswered"))
    monitor.close()
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
