#!/usr/bin/env python3
"""A device and two monitors on the relay server's binary frames, on loopback: the monitors send stream
commands and the device reports which commands reached it. Standard library only; every wait is bounded.

  stream_commands_peer.py PORT DEVICE_ID STEP...

The device logs in with video channel 0 (H.264) enabled and audio channel 0 disabled. Monitors "a" and
"b" log in as users anna and bert (password "secret"). Each STEP is WHO:ACTION with WHO "a" or "b" and
ACTION one of start-video, start-audio, stop-video, start-multi-video (type 46 for video channel 0),
stop-all (type 114 for the device) or leave (the monitor closes its conversation); or "d:parameter-sets":
the device sends a video packet holding an H.264 sequence and picture parameter set. After each step the
monitor's ping and then the device's ping are answered, so everything the step made the server send the
device has arrived; the step prints "STEP COMMANDS": the commands the device got, "Type/MediaType"
joined by commas, or "none", followed by " header" when the monitor got a "Set MP4 Stream Header"
message during the step. "done" at the end.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import monitor_peer  # noqa: E402

TIMEOUT = 20.0


def status(device_id):
    return binary_peer.xml(
        '<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Stream commands</qvx:Name>'
        '<qvx:VideoChannels><qvx:VideoChannel><qvx:Name>Camera</qvx:Name><qvx:Enable>true</qvx:Enable>'
        '<qvx:Bitrate>400000</qvx:Bitrate><qvx:FrameRate>25</qvx:FrameRate>'
        '<qvx:CompressionAlgorithm>H264</qvx:CompressionAlgorithm></qvx:VideoChannel>'
        '</qvx:VideoChannels><qvx:AudioChannels><qvx:AudioChannel><qvx:Name>Microphone</qvx:Name>'
        '<qvx:Enable>false</qvx:Enable></qvx:AudioChannel></qvx:AudioChannels></qvx:CaptureDeviceStatus>'
        % device_id)


def command(device_id, kind, media=None, index=None, indices=None):
    children = ""
    if media is not None:
        children += "<qvx:MediaType>%s</qvx:MediaType>" % media
    if index is not None:
        children += "<qvx:Index>%d</qvx:Index>" % index
    if indices is not None:
        children += "<qvx:Indices>%s</qvx:Indices>" % "".join("<qvx:Index>%d</qvx:Index>" % i for i in indices)
    return binary_peer.xml('<qvx:CaptureDeviceCommand qvx:Type="%s" qvx:DeviceID="%d">%s'
                           '</qvx:CaptureDeviceCommand>' % (kind, device_id, children))


def main(argv):
    port, device_id, steps = int(argv[0]), int(argv[1]), argv[2:]
    device = binary_peer.CommandPeer(port)
    device.send(binary_peer.xml(
        '<qvx:CaptureDeviceConfig qvx:DeviceModel="stream_commands" qvx:SoftwareVersion="1.0" '
        'qvx:DeviceID="%d" qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/>'
        '</qvx:CaptureDeviceConfig>' % device_id))
    device.send(status(device_id))
    if not device.ping(TIMEOUT):
        print("device ping unanswered")
        return 1
    monitors = {}
    for who, user in (("a", "anna"), ("b", "bert")):
        monitors[who] = binary_peer.CommandPeer(port)
        monitors[who].send(monitor_peer.identification(user, "secret"))
        if not monitors[who].ping(TIMEOUT):
            print("monitor %s ping unanswered" % who)
            return 1
    # An SPS (type 7) and a PPS (type 8), each behind a start code.
    parameter_sets = bytes.fromhex("00000001674d401e9a6602800b6c0400000001 68ee3c80".replace(" ", ""))
    for step in steps:
        who, action = step.split(":")
        monitor = monitors.get(who)
        headers = monitor.headers if monitor else 0
        if action == "parameter-sets":
            device.send(binary_peer.media_packet(1, device_id, 0, 0, 0x01, 1_000_000, parameter_sets))
        elif action == "leave":
            monitor.close()
        else:
            monitor.send({
                "start-video": command(device_id, "Start Streaming", "Video", 0),
                "start-audio": command(device_id, "Start Streaming", "Audio", 0),
                "stop-video": command(device_id, "Stop Streaming", "Video", 0),
                "start-multi-video": command(device_id, "Start Streaming Multiple Channels", "Video",
                                             indices=[0]),
                "stop-all": command(device_id, "Stop all streams"),
            }[action])
            if not monitor.ping(TIMEOUT):
                print("%s ping unanswered" % step)
                return 1
        # A leaving monitor is let go when the server sees its conversation end: a few device pings
        # give it time (at most 10 s) to tell the device.
        device.commands = []
        for _ in range(100 if action == "leave" else 1):
            if not device.ping(TIMEOUT):
                print("%s device ping unanswered" % step)
                return 1
            if device.commands or action != "leave":
                break
            time.sleep(0.1)
        got_header = monitor is not None and monitor.headers > headers
        print("%s %s%s" % (step, ",".join(device.commands) or "none", " header" if got_header else ""), flush=True)
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
