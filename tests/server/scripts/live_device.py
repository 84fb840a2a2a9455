#!/usr/bin/env python3
"""A capture device with one camera and one microphone for the live streaming tests, on loopback.

    live_device.py PORT DEVICE_ID HANDSHAKE_DIR

Logs in over the XML protocol, sends a status with one video and one audio channel, writes
HANDSHAKE_DIR/device_up and stays connected until HANDSHAKE_DIR/done exists (bounded wait), then
prints "done"."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import xml_peer  # noqa: E402

TIMEOUT = 120


def main(argv):
    port, device_id, handshake = int(argv[0]), int(argv[1]), argv[2]
    device = xml_peer.DevicePeer(port, device_id)
    try:
        device.login("Live device", video_channels=1)
        device.send('<qvx:CaptureDeviceStatus%s><qvx:Name>Live device</qvx:Name>'
                    '<qvx:VideoChannels><qvx:VideoChannel/></qvx:VideoChannels>'
                    '<qvx:AudioChannels><qvx:AudioChannel/></qvx:AudioChannels>'
                    '</qvx:CaptureDeviceStatus>' % xml_peer.attrs(DeviceID=device_id))
        device.sync()
        with open(os.path.join(handshake, "device_up"), "w") as f:
            f.write("1")
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(os.path.join(handshake, "done")) and time.monotonic() < deadline:
            device.read(0.2)
    finally:
        device.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
