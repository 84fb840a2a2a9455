#!/usr/bin/env python3
"""A capture device that streams real H.264 and AAC over the relay server's binary frames, on loopback.

    media_device.py PORT DEVICE_ID FRAMES_FILE HANDSHAKE_DIR [CONFIG_EXTRA STATUS_EXTRA SENT_STATUS_EXTRA]

Logs in (configuration and status with one H.264 camera, 320x240 at 25 fps, and one AAC microphone,
44.1 kHz mono, in clear XML frames) and
writes HANDSHAKE_DIR/device_up. Prints every stream command it receives as "command TYPE MEDIATYPE
INDEX" (the attribute texts). Once the server has asked it to start both its video and its audio
channel and HANDSHAKE_DIR/go exists, it sends the frames of FRAMES_FILE at their own pace as live
media packets (types 1 video, 2 audio): video frames above 1000 bytes are cut into fragments (first
0x01, last 0x02, the frame's key and parameter-set flags 0x08 / 0x10 on every fragment), each
packet with the next index of its type and the frame's time + 1 s. Then it sends its status again
named "Media device sent", writes HANDSHAKE_DIR/sent,
writes HANDSHAKE_DIR/stopped once it was asked to stop both channels, and ends when
HANDSHAKE_DIR/finish exists. Every wait is bounded, and every wait and the sending end early once
HANDSHAKE_DIR/finish exists (the test gave up). When HANDSHAKE_DIR/burst holds a number N above 1
(written before go), the frames go in bursts: N frames' packets in one write at the first one's
time, so that the server takes several frames from one read. Each step is printed ("logged in", "go", "started",
"sending", "sent VIDEO AUDIO", "stopped", "done"; "no go", "no start", "no stop", "finish while
sending N of M" when a wait or the sending ended without what it waited for).

CONFIG_EXTRA, STATUS_EXTRA and SENT_STATUS_EXTRA, when given, are files of XML put inside the
configuration, the first status and the status sent after the media (e.g. input ports and their
values).

FRAMES_FILE: per frame, type u8 (1 video, 2 audio), flags u32, time in microseconds i64, length u32
(little-endian), then the frame (H.264 Annex B access unit, or an AAC frame with its ADTS header)."""
import os
import re
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402

TIMEOUT = 90.0
FRAGMENT = 1000
SAY_LOCK = threading.Lock()


def say(line):
    """Prints one whole line at once: the command reader's thread prints too, and print() writes a
    line's text and its newline apart, so two threads' lines could run into each other."""
    with SAY_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def load_frames(path):
    frames = []
    with open(path, "rb") as f:
        data = f.read()
    position = 0
    while position + 17 <= len(data):
        kind, flags, at, length = struct.unpack_from("<BIqI", data, position)
        position += 17
        frames.append((kind, flags, at, data[position:position + length]))
        position += length
    return frames


class Commands:
    """The stream commands read from the server, on a thread of their own."""

    def __init__(self, peer):
        self.peer = peer
        self.lock = threading.Lock()
        self.seen = []
        self.stop = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.stop:
            body = self.peer.next_body(time.monotonic() + 0.2)
            if body is None:
                continue
            text = binary_peer.text_of(body).decode("utf-8", "replace")
            for element in re.findall(r"<qvx:CaptureDeviceCommand\b.*?</qvx:CaptureDeviceCommand>", text, re.S):
                kind = re.search(r'qvx:Type="([^"]*)"', element)
                media = re.search(r"<qvx:MediaType>([^<]*)<", element)
                index = re.search(r"<qvx:Index>([^<]*)<", element)
                line = "command %s %s %s" % (kind.group(1) if kind else "?", media.group(1) if media else "?",
                                             index.group(1) if index else "0")
                with self.lock:
                    self.seen.append(line)
                say(line)

    def count(self, word):
        with self.lock:
            return len({line for line in self.seen if line.startswith("command " + word)})

    def close(self):
        """Stops the reading thread (it notices within 0.2 s)."""
        self.stop = True
        self.thread.join(5)


def send_status(device, device_id, name, extra=""):
    device.send(binary_peer.xml(status_xml(device_id, name, extra)))


def status_xml(device_id, name, extra=""):
    """The device's status: the camera, the microphone and `extra` (XML put inside the status)."""
    return (
        '<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>%s</qvx:Name>'
        '<qvx:VideoChannels><qvx:VideoChannel><qvx:Name>Camera</qvx:Name><qvx:Enable>true</qvx:Enable>'
        '<qvx:ImageSize qvx:Width="320" qvx:Height="240"/><qvx:Bitrate>400000</qvx:Bitrate>'
        '<qvx:FrameRate>25</qvx:FrameRate><qvx:CompressionAlgorithm>H264</qvx:CompressionAlgorithm>'
        '</qvx:VideoChannel></qvx:VideoChannels>'
        '<qvx:AudioChannels><qvx:AudioChannel><qvx:Name>Microphone</qvx:Name><qvx:Enable>true</qvx:Enable>'
        '<qvx:Bitrate>64000</qvx:Bitrate><qvx:SampleRate>44100</qvx:SampleRate>'
        '<qvx:NumberOfChannels>1</qvx:NumberOfChannels>'
        '<qvx:CompressionAlgorithm>AAC</qvx:CompressionAlgorithm></qvx:AudioChannel></qvx:AudioChannels>'
        '%s</qvx:CaptureDeviceStatus>' % (device_id, name, extra))


FINISH = None  # HANDSHAKE_DIR/finish, set by main


def finished():
    return FINISH is not None and os.path.exists(FINISH)


def wait_until(predicate, timeout=TIMEOUT):
    """True once `predicate` holds; False after `timeout` seconds or once the test asked to finish."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        if finished():
            return False
        time.sleep(0.01)
    return False


def send_frames(device, device_id, frames, kinds=(1, 2), burst=1):
    """Sends the frames whose type is in `kinds` at their own pace as live media packets of channel 0
    (video cut into FRAGMENT-byte fragments, each packet with the next index of its type and the
    frame's time + 1 s), `burst` frames per write; the number of packets sent per type ({1: video,
    2: audio})."""
    indexes = {1: 0, 2: 0}
    start = time.monotonic()
    pending = b""
    in_burst = 0
    for number, (kind, flags, at, data) in enumerate(frames):
        if kind not in kinds:
            continue
        if finished():
            say("finish while sending %d of %d" % (number, len(frames)))
            break
        delay = start + at / 1e6 - time.monotonic()
        if delay > 0 and in_burst == 0:
            time.sleep(delay)
        pieces = [data] if kind == 2 else [data[i:i + FRAGMENT] for i in range(0, len(data), FRAGMENT)]
        for n, piece in enumerate(pieces):
            fragment_flags = (flags & 0x18) | (0x01 if n == 0 else 0) | (0x02 if n == len(pieces) - 1 else 0)
            pending += binary_peer.frame(binary_peer.media_packet(kind, device_id, 0, indexes[kind],
                                                                  fragment_flags, 1_000_000 + at, piece))
            indexes[kind] += 1
        in_burst += 1
        if in_burst >= burst:
            device.sock.sendall(pending)
            pending = b""
            in_burst = 0
    if pending:
        device.sock.sendall(pending)
    return indexes


def report_sent(handshake, indexes, stopped):
    """Prints "sent VIDEO AUDIO" (packets per type), writes HANDSHAKE_DIR/sent, writes
    HANDSHAKE_DIR/stopped once `stopped()` holds and returns when HANDSHAKE_DIR/finish exists (each
    wait bounded)."""
    say("sent %d %d" % (indexes[1], indexes[2]))
    with open(os.path.join(handshake, "sent"), "w") as f:
        f.write("1")
    if wait_until(stopped):
        with open(os.path.join(handshake, "stopped"), "w") as f:
            f.write("1")
        say("stopped")
    else:
        say("no stop")
    wait_until(lambda: os.path.exists(os.path.join(handshake, "finish")))


def main(argv):
    global FINISH
    port, device_id, frames_path, handshake = int(argv[0]), int(argv[1]), argv[2], argv[3]
    FINISH = os.path.join(handshake, "finish")
    extras = ["", "", ""]
    for n, path in enumerate(argv[4:7]):
        with open(path) as f:
            extras[n] = f.read()
    config_extra, status_extra, sent_status_extra = extras
    frames = load_frames(frames_path)
    device = binary_peer.FramePeer(port)
    device.send(binary_peer.xml(
        '<qvx:CaptureDeviceConfig qvx:DeviceModel="media_device" qvx:SoftwareVersion="1.0" '
        'qvx:DeviceID="%d" qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/>%s'
        '</qvx:CaptureDeviceConfig>' % (device_id, config_extra)))
    send_status(device, device_id, "Media device", status_extra)
    commands = Commands(device)
    try:
        with open(os.path.join(handshake, "device_up"), "w") as f:
            f.write("1")
        say("logged in")
        if not wait_until(lambda: os.path.exists(os.path.join(handshake, "go"))):
            say("no go")
            return 1
        say("go")
        if wait_until(lambda: commands.count("Start") >= 2):
            say("started")
        else:
            say("no start")
        say("sending")
        burst = 1
        burst_path = os.path.join(handshake, "burst")
        if os.path.exists(burst_path):
            with open(burst_path) as f:
                burst = max(1, int(f.read().strip() or "1"))
        indexes = send_frames(device, device_id, frames, burst=burst)
        # Read after the media on the same conversation: once the server shows this name, it has
        # handled every packet.
        send_status(device, device_id, "Media device sent", sent_status_extra)
        report_sent(handshake, indexes, lambda: commands.count("Stop") >= 2)
    finally:
        commands.close()
        device.close()
    say("done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
