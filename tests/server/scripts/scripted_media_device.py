#!/usr/bin/env python3
"""A capture device on the relay server's binary frames, on loopback, that sends only the channels the
server asks for.

    scripted_media_device.py PORT DEVICE_ID FRAMES_FILE HANDSHAKE_DIR AUDIO

AUDIO: the microphone's coding as "CODING:RATE:CHANNELS:SAMPLE_SIZE" (e.g. "PCM:8000:1:2", "PCMU:8000:1:1"
or "AAC:44100:1:0").

Logs in with one H.264 camera (320x240, 25 fps) and one microphone, writes HANDSHAKE_DIR/device_up and
prints every stream command as "command TYPE MEDIATYPE INDEX". Once HANDSHAKE_DIR/go exists and the
server has asked for at least one channel, it sends the frames of FRAMES_FILE (same layout as
media_device.py) of the channels it was asked for, at their own pace: video cut into fragments of 1000
bytes, audio one packet a frame, each with the next index of its type and the frame's time + 1 s. Then
it sends its status named "Media device sent", writes HANDSHAKE_DIR/sent, writes HANDSHAKE_DIR/stopped
once every started channel was asked to stop, prints "sent VIDEO AUDIO" (packets) and ends when
HANDSHAKE_DIR/finish exists. Every wait is bounded."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import media_device  # noqa: E402


def send_status(device, device_id, name, audio):
    coding, rate, channels, size = audio
    device.send(binary_peer.xml(
        '<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>%s</qvx:Name>'
        '<qvx:VideoChannels><qvx:VideoChannel><qvx:Name>Camera</qvx:Name><qvx:Enable>true</qvx:Enable>'
        '<qvx:ImageSize qvx:Width="320" qvx:Height="240"/><qvx:Bitrate>400000</qvx:Bitrate>'
        '<qvx:FrameRate>25</qvx:FrameRate><qvx:CompressionAlgorithm>H264</qvx:CompressionAlgorithm>'
        '</qvx:VideoChannel></qvx:VideoChannels>'
        '<qvx:AudioChannels><qvx:AudioChannel><qvx:Name>Microphone</qvx:Name><qvx:Enable>true</qvx:Enable>'
        '<qvx:Bitrate>64000</qvx:Bitrate><qvx:SampleRate>%s</qvx:SampleRate>'
        '<qvx:NumberOfChannels>%s</qvx:NumberOfChannels><qvx:ChannelSampleSize>%s</qvx:ChannelSampleSize>'
        '<qvx:CompressionAlgorithm>%s</qvx:CompressionAlgorithm></qvx:AudioChannel></qvx:AudioChannels>'
        '</qvx:CaptureDeviceStatus>' % (device_id, name, rate, channels, size, coding)))


def started(commands, word):
    """The media types of the channels the server asked to start (word "Start") or stop ("Stop")."""
    with commands.lock:
        lines = list(commands.seen)
    kinds = set()
    for line in lines:
        if line.startswith("command %s Streaming Video" % word):
            kinds.add(1)
        elif line.startswith("command %s Streaming Audio" % word):
            kinds.add(2)
    return kinds


def main(argv):
    port, device_id, frames_path, handshake = int(argv[0]), int(argv[1]), argv[2], argv[3]
    audio = tuple(argv[4].split(":"))
    frames = media_device.load_frames(frames_path)
    device = binary_peer.FramePeer(port)
    device.send(binary_peer.xml(
        '<qvx:CaptureDeviceConfig qvx:DeviceModel="scripted_media_device" qvx:SoftwareVersion="1.0" '
        'qvx:DeviceID="%d" qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/>'
        '</qvx:CaptureDeviceConfig>' % device_id))
    send_status(device, device_id, "Media device", audio)
    commands = media_device.Commands(device)
    try:
        with open(os.path.join(handshake, "device_up"), "w") as f:
            f.write("1")
        if not media_device.wait_until(lambda: os.path.exists(os.path.join(handshake, "go"))):
            print("no go", flush=True)
            return 1
        if not media_device.wait_until(lambda: len(started(commands, "Start")) > 0):
            print("no start", flush=True)
        kinds = started(commands, "Start")
        indexes = media_device.send_frames(device, device_id, frames, kinds)
        # Read after the media on the same conversation: once the server shows this name, it has
        # handled every packet.
        send_status(device, device_id, "Media device sent", audio)
        media_device.report_sent(handshake, indexes, lambda: started(commands, "Stop") >= kinds)
    finally:
        commands.close()
        device.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
