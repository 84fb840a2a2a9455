#!/usr/bin/env python3
"""A network device and a monitor on the relay server's binary frames, on loopback: the monitor asks
for the stream headers ("Send Media Headers", type 58) of a device inside the server's process and of
the network device. Standard library only; every wait is bounded.

  media_headers_peer.py PORT LOCAL_ID REMOTE_ID HANDSHAKE_DIR

The device REMOTE_ID logs in with video channel 0 (H.264) enabled; the monitor logs in as anna
(password "secret"). Steps, each printing one line "STEP COMMANDS": the commands the network device
got ("Type/MediaType" joined by commas, or "none"), then " header" when the monitor got a "Set MP4
Stream Header" message during the step:
  start-local    "Start Streaming" of LOCAL_ID's video 0; then HANDSHAKE_DIR/started is written and
                 HANDSHAKE_DIR/fed waited for (the test gives the stream its codec header meanwhile)
  headers-local  "Send Media Headers" of LOCAL_ID's video 0
  headers-remote "Send Media Headers" of REMOTE_ID's video 0
After each step the monitor's and then the device's ping are answered, so everything the step made the
server send has arrived. "done" at the end.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import monitor_peer  # noqa: E402

TIMEOUT = 20.0


def command(device_id, kind):
    return binary_peer.xml('<qvx:CaptureDeviceCommand qvx:Type="%s" qvx:DeviceID="%d"><qvx:MediaType>Video'
                           '</qvx:MediaType><qvx:Index>0</qvx:Index></qvx:CaptureDeviceCommand>'
                           % (kind, device_id))


def main(argv):
    port, local_id, remote_id, handshake = int(argv[0]), int(argv[1]), int(argv[2]), argv[3]
    device = binary_peer.CommandPeer(port)
    device.send(binary_peer.xml(
        '<qvx:CaptureDeviceConfig qvx:DeviceModel="media_headers" qvx:SoftwareVersion="1.0" '
        'qvx:DeviceID="%d" qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/>'
        '</qvx:CaptureDeviceConfig>' % remote_id))
    device.send(binary_peer.xml(
        '<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Media headers</qvx:Name>'
        '<qvx:VideoChannels><qvx:VideoChannel><qvx:Name>Camera</qvx:Name><qvx:Enable>true</qvx:Enable>'
        '<qvx:Bitrate>400000</qvx:Bitrate><qvx:FrameRate>25</qvx:FrameRate>'
        '<qvx:CompressionAlgorithm>H264</qvx:CompressionAlgorithm></qvx:VideoChannel>'
        '</qvx:VideoChannels></qvx:CaptureDeviceStatus>' % remote_id))
    if not device.ping(TIMEOUT):
        print("device ping unanswered")
        return 1
    monitor = binary_peer.CommandPeer(port)
    monitor.send(monitor_peer.identification("anna", "secret"))
    if not monitor.ping(TIMEOUT):
        print("monitor ping unanswered")
        return 1
    steps = [("start-local", command(local_id, "Start Streaming")),
             ("headers-local", command(local_id, "Send Media Headers")),
             ("headers-remote", command(remote_id, "Send Media Headers"))]
    for step, body in steps:
        headers = monitor.headers
        device.commands = []
        monitor.send(body)
        if not monitor.ping(TIMEOUT) or not device.ping(TIMEOUT):
            print("%s ping unanswered" % step)
            return 1
        print("%s %s%s" % (step, ",".join(device.commands) or "none", " header" if monitor.headers > headers else ""),
              flush=True)
        if step == "start-local":
            with open(os.path.join(handshake, "started"), "w") as f:
                f.write("1")
            if not binary_peer.wait_file(os.path.join(handshake, "fed"), 60):
                print("not fed")
                return 1
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
