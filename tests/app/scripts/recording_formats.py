"""The running program records in the formats and with the signing its recorder configuration file
(--recorder-config) asks for: a device's camera and microphone as MP4 and its camera alone as AVI at
the same time, a PCM microphone as WAV, each with its ".sig" companion, all read back by ffprobe; a
malformed file is refused whole with a log record and the program runs on with the built-in values.

Usage: recording_formats.py PROGRAM WORKDIR FRAMES (run inside a fresh network namespace). FRAMES is
the frames file of tests/server/scripts/media_device.py (H.264 and AAC)."""
import json
import os
import stat
import struct
import subprocess
import sys
import threading
import time

from programtest import Drain, check, main, program_env, run, stop, tcp_listening, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "scripts"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import media_device  # noqa: E402

BASE = "http://127.0.0.1:12654"
CAMERA_DEVICE = 79
PCM_DEVICE = 80
ACCESS = ("<Access DefaultLevel='3' AcceptUnknownUsers='false' AcceptUnknownDevices='false' "
          "LoopbackTrust='true'><Device ID='%d' Password='secret'/><Device ID='%d' Password='secret'/>"
          "</Access>" % (CAMERA_DEVICE, PCM_DEVICE))
NS = 'xmlns:qvx="urn:quorvex:qvx"'


def config(body):
    return '<?xml version="1.0"?>\n<qvx:MediaRecorderConfig %s>%s</qvx:MediaRecorderConfig>\n' % (NS, body)


def record(device_id, channels, action):
    result = run(["curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                  "device_id=%d&%s&target=server&action=%s" % (device_id, channels, action),
                  BASE + "/command/record"], timeout=20)
    check(result.stdout == "200", "record %s %s answered %r" % (channels, action, result.stdout))


def files_with(root, suffix):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.join(folder, n) for n in names if n.endswith(suffix)]
    return sorted(found)


def probe(path):
    result = run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", path], timeout=60)
    check(result.returncode == 0, "ffprobe refused %s: %s" % (path, result.stderr[-500:]))
    return json.loads(result.stdout).get("streams", [])


def start_program(work, name, recorder_config):
    data = os.path.join(work, name)
    os.makedirs(data, exist_ok=True)
    access = os.path.join(work, name + "-access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, stat.S_IRUSR | stat.S_IWUSR)
    path = os.path.join(work, name + "-recorder.xml")
    with open(path + ".tmp", "w") as f:
        f.write(recorder_config)
    os.rename(path + ".tmp", path)
    process = subprocess.Popen([program_path(), "--view", "headless", "--data-root", data, "--access-file", access,
                                "--recorder-config", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=program_env())
    output = Drain(process.stdout)
    wait_until(lambda: tcp_listening(12654), 15, "TCP 12654 listening")
    return process, output, os.path.join(data, "Recordings")


def program_path():
    return sys.argv[1]


def end_program(process):
    check(stop(process) == 0, "SIGTERM did not end the program with 0")


def camera_recordings(work, frames):
    """A camera and microphone as MP4 and the camera alone as AVI, both signed, from one device."""
    process, output, recordings = start_program(work, "camera", config(
        "<qvx:SignFiles>true</qvx:SignFiles><qvx:AudioVideoFileFormat>MP4</qvx:AudioVideoFileFormat>"
        "<qvx:VideoFileFormat>AVI</qvx:VideoFileFormat>"))
    device = None
    handshake = os.path.join(work, "camera-hs")
    os.makedirs(handshake)
    try:
        wait_until(lambda: output.has("Recorder configuration read"), 10, "the configuration read log")
        device = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(media_device.__file__),
                                                                "media_device.py"),
                                   "12654", str(CAMERA_DEVICE), frames, handshake], stdout=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(os.path.join(handshake, "device_up")), 20, "the device up")
        time.sleep(0.5)  # the device's status travels behind its login on the same conversation
        record(CAMERA_DEVICE, "video_ch=0&audio_ch=0", "start")
        record(CAMERA_DEVICE, "video_ch=0&audio_ch=-1", "start")
        with open(os.path.join(handshake, "go"), "w") as f:
            f.write("1")
        wait_until(lambda: os.path.exists(os.path.join(handshake, "sent")), 60, "the device's media sent")
        record(CAMERA_DEVICE, "video_ch=0&audio_ch=0", "stop")
        record(CAMERA_DEVICE, "video_ch=0&audio_ch=-1", "stop")
        wait_until(lambda: os.path.exists(os.path.join(handshake, "stopped")), 20, "the device's channels stopped")
        wait_until(lambda: len(files_with(recordings, ".sig")) == 2, 20, "two signatures")
        mp4 = files_with(recordings, ".mp4")
        avi = files_with(recordings, ".avi")
        check(len(mp4) == 1 and len(avi) == 1, "recordings: %r" % files_with(recordings, ""))
        for path in mp4 + avi:
            check(os.path.exists(os.path.splitext(path)[0] + ".sig"), "no signature beside " + path)
        codecs = sorted(s["codec_name"] for s in probe(mp4[0]))
        check(codecs == ["aac", "h264"], "MP4 streams: %r" % codecs)
        video = [s for s in probe(avi[0]) if s["codec_type"] == "video"]
        check(len(video) == 1 and video[0]["codec_name"] == "h264" and int(video[0]["nb_read_frames"]) > 20,
              "AVI streams: %r" % video)
        check(not any(s["codec_type"] == "audio" for s in probe(avi[0])), "the camera-only AVI has audio")
        with open(os.path.join(handshake, "finish"), "w") as f:
            f.write("1")
        device.wait(20)
        device = None
        end_program(process)
        process = None
    finally:
        if process is not None:
            print(output.tail())
        for p in (device, process):
            if p is not None:
                p.kill()
                p.wait()


def pcm_device(port, handshake):
    """A device with one 16-bit 8 kHz mono PCM microphone: sends 2 s of a tone once asked for it."""
    peer = binary_peer.FramePeer(port)
    peer.send(binary_peer.xml('<qvx:CaptureDeviceConfig qvx:DeviceModel="pcm_device" qvx:SoftwareVersion="1.0" '
                              'qvx:DeviceID="%d" qvx:Password="secret"/>' % PCM_DEVICE))

    def status(name):
        peer.send(binary_peer.xml(
            '<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>%s</qvx:Name><qvx:AudioChannels>'
            '<qvx:AudioChannel><qvx:Name>Line</qvx:Name><qvx:Enable>true</qvx:Enable>'
            '<qvx:Bitrate>128000</qvx:Bitrate><qvx:SampleRate>8000</qvx:SampleRate>'
            '<qvx:NumberOfChannels>1</qvx:NumberOfChannels><qvx:ChannelSampleSize>2</qvx:ChannelSampleSize>'
            '<qvx:CompressionAlgorithm>PCM</qvx:CompressionAlgorithm></qvx:AudioChannel></qvx:AudioChannels>'
            '</qvx:CaptureDeviceStatus>' % (PCM_DEVICE, name)))

    status("PCM device")
    commands = media_device.Commands(peer)
    try:
        with open(os.path.join(handshake, "device_up"), "w") as f:
            f.write("1")
        if not media_device.wait_until(lambda: commands.count("Start") >= 1, 30):
            return
        start = time.monotonic()
        for n in range(100):  # 20 ms of samples per packet
            delay = start + n * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            samples = b"".join(struct.pack("<h", (1000 if (n * 160 + k) % 16 < 8 else -1000)) for k in range(160))
            peer.send(binary_peer.media_packet(2, PCM_DEVICE, 0, n, 0x03, 1_000_000 + n * 20_000, samples))
        status("PCM device sent")
        with open(os.path.join(handshake, "sent"), "w") as f:
            f.write("1")
        media_device.wait_until(lambda: commands.count("Stop") >= 1, 30)
    finally:
        commands.close()
        peer.close()


def wav_recording(work):
    process, output, recordings = start_program(work, "wav", config(
        "<qvx:SignFiles>true</qvx:SignFiles><qvx:AudioFileFormat>WAV</qvx:AudioFileFormat>"))
    handshake = os.path.join(work, "wav-hs")
    os.makedirs(handshake)
    device = threading.Thread(target=pcm_device, args=(12654, handshake))
    try:
        wait_until(lambda: output.has("Recorder configuration read"), 10, "the configuration read log")
        device.start()
        wait_until(lambda: os.path.exists(os.path.join(handshake, "device_up")), 20, "the PCM device up")
        time.sleep(0.5)
        record(PCM_DEVICE, "audio_ch=0", "start")
        wait_until(lambda: os.path.exists(os.path.join(handshake, "sent")), 30, "the PCM sent")
        record(PCM_DEVICE, "audio_ch=0", "stop")
        wait_until(lambda: len(files_with(recordings, ".sig")) == 1, 20, "the WAV's signature")
        wav = files_with(recordings, ".WAV")
        check(len(wav) == 1, "recordings: %r" % files_with(recordings, ""))
        streams = probe(wav[0])
        check(len(streams) == 1 and streams[0]["codec_name"] == "pcm_s16le" and streams[0]["sample_rate"] == "8000",
              "WAV streams: %r" % streams)
        device.join(40)
        end_program(process)
        process = None
    finally:
        if process is not None:
            print(output.tail())
            process.kill()
            process.wait()


def refused_configuration(work):
    process, output, _ = start_program(work, "refused", config(
        "<qvx:SignFiles>true</qvx:SignFiles><qvx:AudioVideoFileFormat>MP5</qvx:AudioVideoFileFormat>"))
    try:
        wait_until(lambda: output.has("Recorder configuration refused"), 10, "the refusal log")
        check(output.has("qvx:AudioVideoFileFormat"), "the refusal does not name the field: " + output.tail())
        check(run(["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", BASE + "/"]).stdout == "200",
              "the program stopped serving")
        end_program(process)
        process = None
    finally:
        if process is not None:
            print(output.tail())
            process.kill()
            process.wait()


def body():
    work, frames = sys.argv[2], sys.argv[3]
    refused_configuration(work)
    camera_recordings(work, frames)
    wav_recording(work)


if __name__ == "__main__":
    main(body)
