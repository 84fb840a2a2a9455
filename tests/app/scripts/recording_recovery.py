"""A recording cut by kill -9 keeps what was recorded up to the cut. A device's camera, its AAC
microphone and its PCM line input are recorded in every format over two runs of the program: first
camera and microphone as MP4, the camera alone as AVI, the microphone alone as raw AAC and the line as
WAV; then camera and microphone as AVI and the camera alone as FLV. Each time the program is killed
with SIGKILL while the media flows and started again on the same data root: at start it completes
every recording its previous run left unfinished, and ffprobe then reads in each one every frame sent
up to one second before the cut. A completed recording carries no ".sig" (its signature could not be
made while recording and is never made up afterwards), its index ends as a closed one does, and no
".partial" note is left. A third run cuts the index of the MP4 recording to its header before the
restart: that set is left as found (never deleted nor cut), with its reason and the count of such sets
in the log, while the AVI recording beside it is completed.

The device sends its audio 16 ms after the video: the MP4 keeps that start (its audio track starts
16 ms after the video), the AVI keeps it to the nearest audio frame, and the AVI's audio chunks are
raw AAC frames, as its stream header (the audio specific configuration) states.

Usage: recording_recovery.py PROGRAM WORKDIR FRAMES (run inside a fresh network namespace). FRAMES is
the frames file of tests/server/scripts/media_device.py (2 s of H.264 and AAC), sent twice in a row."""
import json
import os
import struct
import sys
import threading
import time

from programtest import check, main, run, stop, wait_until
from recording_formats import CAMERA_DEVICE, config, files_with, record, start_program

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "scripts"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import media_device  # noqa: E402

AUDIO_DELAY_US = 16_000  # the device's audio starts this long after its first key frame
LOOP_US = 2_000_000      # the frames file's length; it is sent twice
CUT_AFTER = 2.5          # seconds of media sent before the program is killed
VIDEO_PER_SECOND = 25
AUDIO_PER_SECOND = 44100 / 1024
PCM_PACKET_S = 0.02


class Commands(media_device.Commands):
    """The device's stream commands; the conversation ending with the killed program ends the reading
    quietly."""

    def run(self):
        try:
            super().run()
        except OSError:
            pass


class Sender:
    """The camera's conversation: sends its media at its own pace on a thread and notes when each unit
    left, so that the test knows what the program had been given by any moment. Ends quietly when the
    program goes away."""

    def __init__(self, units, channels_started):
        self.peer = binary_peer.FramePeer(12654)
        camera_login(self.peer)
        self.commands = Commands(self.peer)
        self.units = units  # (time µs, kind, channel, flags, bytes), in time order
        self.channels_started = channels_started
        self.sent = []  # (monotonic time, kind, channel) of every unit sent
        self.lock = threading.Lock()
        self.go = threading.Event()
        self.start_time = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        if not self.go.wait(30) or not media_device.wait_until(
                lambda: self.commands.count("Start") >= self.channels_started, 30):
            return
        indexes = {}
        self.start_time = time.monotonic()
        try:
            for at, kind, channel, flags, data in self.units:
                delay = self.start_time + at / 1e6 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                pieces = [data] if kind == 2 else [data[i:i + 1000] for i in range(0, len(data), 1000)]
                out = b""
                for n, piece in enumerate(pieces):
                    piece_flags = (flags & 0x18) | (0x01 if n == 0 else 0) | (0x02 if n == len(pieces) - 1 else 0)
                    index = indexes.get((kind, channel), 0)
                    indexes[(kind, channel)] = index + 1
                    out += binary_peer.frame(binary_peer.media_packet(kind, CAMERA_DEVICE, channel, index,
                                                                      piece_flags, 1_000_000 + at, piece))
                self.peer.sock.sendall(out)
                with self.lock:
                    self.sent.append((time.monotonic(), kind, channel))
        except OSError:
            pass  # the program was killed

    def elapsed(self):
        return 0.0 if self.start_time is None else time.monotonic() - self.start_time

    def sent_before(self, moment, kind, channel=0):
        with self.lock:
            return sum(1 for at, k, c in self.sent if at <= moment and k == kind and c == channel)

    def close(self):
        self.commands.close()
        self.peer.close()
        self.thread.join(10)


def camera_login(peer):
    """A camera with an AAC microphone (audio channel 0) and a PCM line input (audio channel 1)."""
    peer.send(binary_peer.xml(
        '<qvx:CaptureDeviceConfig qvx:DeviceModel="media_device" qvx:SoftwareVersion="1.0" '
        'qvx:DeviceID="%d" qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/>'
        '</qvx:CaptureDeviceConfig>' % CAMERA_DEVICE))
    line = ('<qvx:AudioChannel><qvx:Name>Line</qvx:Name><qvx:Enable>true</qvx:Enable>'
            '<qvx:Bitrate>128000</qvx:Bitrate><qvx:SampleRate>8000</qvx:SampleRate>'
            '<qvx:NumberOfChannels>1</qvx:NumberOfChannels><qvx:ChannelSampleSize>2</qvx:ChannelSampleSize>'
            '<qvx:CompressionAlgorithm>PCM</qvx:CompressionAlgorithm></qvx:AudioChannel>')
    status = media_device.status_xml(CAMERA_DEVICE, "Media device", "")
    peer.send(binary_peer.xml(status.replace("</qvx:AudioChannels>", line + "</qvx:AudioChannels>")))


def camera_units(frames_path):
    """The frames file twice in a row (the audio AUDIO_DELAY_US after the video) and 20 ms packets of
    PCM on audio channel 1."""
    frames = media_device.load_frames(frames_path)
    units = []
    for loop in range(2):
        for kind, flags, at, data in frames:
            units.append((loop * LOOP_US + at + (AUDIO_DELAY_US if kind == 2 else 0), kind, 0, flags, data))
    samples = b"".join(struct.pack("<h", 1000 if k % 16 < 8 else -1000) for k in range(160))
    for n in range(int(2 * LOOP_US / 1e6 / PCM_PACKET_S)):
        units.append((int(n * PCM_PACKET_S * 1e6), 2, 1, 0, samples))
    units.sort(key=lambda unit: (unit[0], unit[1], unit[2]))
    return units


def streams(path, fmt=None):
    argv = ["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json"]
    if fmt:
        argv += ["-f", fmt]
    result = run(argv + [path], timeout=60)
    check(result.returncode == 0, "ffprobe refused %s: %s" % (path, result.stderr[-500:]))
    return json.loads(result.stdout).get("streams", [])


def stream_of(found, kind, path):
    chosen = [s for s in found if s["codec_type"] == kind]
    check(len(chosen) == 1, "%s: no single %s stream in %r" % (path, kind, found))
    return chosen[0]


def first_packet_time(path, stream):
    """When the first packet of `stream` ("a" or "v") plays: its presentation time, or its decoding time
    where the container gives none (AVI video)."""
    result = run(["ffprobe", "-v", "error", "-select_streams", stream + ":0", "-show_entries",
                  "packet=pts_time,dts_time", "-read_intervals", "%+#1", "-of", "csv=p=0", path], 60)
    fields = result.stdout.strip().split(",")
    chosen = fields[0] if fields[0] != "N/A" or len(fields) < 2 else fields[1]
    check(result.returncode == 0 and chosen not in ("", "N/A"), "%s: no first %s packet: %r" % (path, stream,
                                                                                        result.stdout))
    return float(chosen)


def audio_offset(path):
    """How long after the video the audio starts."""
    return first_packet_time(path, "a") - first_packet_time(path, "v")


def decode_errors(path, selector):
    result = run(["ffmpeg", "-hide_banner", "-v", "error", "-i", path, "-map", selector, "-f", "null", "-"], 60)
    return result.stderr.strip() if result.returncode == 0 else "exit %d: %s" % (result.returncode, result.stderr)


def check_completed_set(path, expected_units):
    """The set of data file `path` was completed: its index ends with the End Of Stream entry, no
    ".partial" note and no ".sig" are left."""
    base = path[:path.index(".", len(os.path.dirname(path)) + 1)]
    with open(base + ".mif", "rb") as f:
        index = f.read()
    entries = (len(index) - 4) // 25
    check(len(index) == 4 + 25 * entries and entries >= 1 and index[-1] == 8,
          "%s: the index does not end with its End Of Stream entry (%d bytes)" % (path, len(index)))
    check(entries - 1 >= expected_units, "%s: %d units in the index, %d expected" % (path, entries - 1,
                                                                                   expected_units))
    check(not os.path.exists(path + ".partial"), "%s: the .partial note is left" % path)
    check(not os.path.exists(base + ".sig"), "%s: a completed recording got a .sig" % path)


def first_audio_chunk(path):
    """The payload of the first "00wb" chunk of an AVI file (the audio of a mixed recording)."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(b"00wb", data.find(b"movi"))
    check(at > 0, "%s: no audio chunk" % path)
    size = struct.unpack_from("<I", data, at + 4)[0]
    return data[at + 8:at + 8 + size]


def abandon(process, output):
    """Ends a program the test gave up on, showing the end of its log."""
    if process is not None:
        print(output.tail())
        process.kill()
        process.wait()


def check_mixed(path, video, audio, tolerance, decoded):
    """The audio and video file `path` holds at least `video` and `audio` frames, its audio starts
    AUDIO_DELAY_US after its video (within `tolerance` seconds) and the streams `decoded` (an ffmpeg
    stream selector) decode without an error."""
    found = streams(path)
    v, a = stream_of(found, "video", path), stream_of(found, "audio", path)
    check(int(v["nb_read_frames"]) >= video and int(a["nb_read_frames"]) >= audio,
          "%s: frames %s/%s, expected at least %d/%d" % (path, v["nb_read_frames"], a["nb_read_frames"], video,
                                                         audio))
    offset = audio_offset(path)
    check(abs(offset - AUDIO_DELAY_US / 1e6) <= tolerance, "%s: the audio starts %.4f s after the video" % (path,
                                                                                                       offset))
    errors = decode_errors(path, decoded)
    check(errors == "", "%s does not decode: %s" % (path, errors))
    return a


def cut_and_restart(work, name, recorder_config, recordings_wanted, channels_started, between=None):
    """Starts the program, starts the camera's recordings of `recordings_wanted` (channel choices), sends
    its media once `channels_started` channels were asked for and kills the program after CUT_AFTER
    seconds; calls `between` (when given) with the recordings folder; starts the program again (it
    completes what it finds unfinished before it serves) and stops it. Returns (recordings folder, the
    camera's Sender, the cut moment, the second run's log)."""
    process, output, recordings = start_program(work, name, recorder_config)
    sender = None
    try:
        wait_until(lambda: output.has("Recorder configuration read"), 10, "the configuration read log")
        sender = Sender(camera_units(sys.argv[3]), channels_started)
        time.sleep(0.5)  # the device's status travels behind its login on the same conversation
        for channels in recordings_wanted:
            record(CAMERA_DEVICE, channels, "start")
        sender.go.set()
        wait_until(lambda: sender.elapsed() >= CUT_AFTER, 20, "the media flowing")
        process.kill()
        cut = time.monotonic()
        process.wait(10)
        process = None
        sender.close()
        if between is not None:
            between(recordings)
    finally:
        abandon(process, output)
        if sender is not None:
            sender.peer.close()

    process, output, recordings = start_program(work, name, recorder_config)
    try:
        check(run(["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}",
                   "http://127.0.0.1:12654/"]).stdout == "200", "the program does not serve after completing")
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        abandon(process, output)
    return recordings, sender, cut, output


def check_completed_log(output, count):
    check(output.count("Unfinished recording completed") == count, "completed: " + output.tail())


def expected(sender, cut, kind, channel=0):
    """The units the program had been given one second before the cut."""
    return sender.sent_before(cut - 1.0, kind, channel)


def mp4_avi_raw_wav(work):
    recordings, camera, cut, output = cut_and_restart(work, "first", config(
        "<qvx:SignFiles>true</qvx:SignFiles><qvx:AudioVideoFileFormat>MP4</qvx:AudioVideoFileFormat>"
        "<qvx:VideoFileFormat>AVI</qvx:VideoFileFormat><qvx:AudioFileFormat>WAV</qvx:AudioFileFormat>"),
        ["video_ch=0&audio_ch=0", "video_ch=0&audio_ch=-1", "video_ch=-1&audio_ch=0", "video_ch=-1&audio_ch=1"],
        3)
    video, audio = expected(camera, cut, 1), expected(camera, cut, 2)
    check(video > VIDEO_PER_SECOND, "too little video before the cut: %d" % video)

    mp4 = files_with(recordings, ".mp4")
    check(len(mp4) == 1, "MP4 recordings: %r" % files_with(recordings, ""))
    check_mixed(mp4[0], video, audio, 0.0011, "0")  # the start to the movie's millisecond
    check_completed_set(mp4[0], video + audio)

    avi = files_with(recordings, ".avi")
    check(len(avi) == 1, "AVI recordings: %r" % files_with(recordings, ""))
    v = stream_of(streams(avi[0]), "video", avi[0])
    check(int(v["nb_read_frames"]) >= video, "AVI video frames %s, expected %d" % (v["nb_read_frames"], video))
    check(float(v.get("duration", 0)) >= video / VIDEO_PER_SECOND, "AVI duration %r" % v.get("duration"))
    check_completed_set(avi[0], video)

    raw = files_with(recordings, ".AAC")
    check(len(raw) == 1, "raw AAC recordings: %r" % files_with(recordings, ""))
    a = stream_of(streams(raw[0], "aac"), "audio", raw[0])
    check(int(a["nb_read_frames"]) >= audio, "raw AAC frames %s, expected %d" % (a["nb_read_frames"], audio))
    check_completed_set(raw[0], audio)

    wav = files_with(recordings, ".WAV")
    check(len(wav) == 1, "WAV recordings: %r" % files_with(recordings, ""))
    packets = expected(camera, cut, 2, 1)
    check(packets > 1 / PCM_PACKET_S, "too little PCM before the cut: %d" % packets)
    a = stream_of(streams(wav[0]), "audio", wav[0])
    check(a["codec_name"] == "pcm_s16le" and float(a["duration"]) >= packets * PCM_PACKET_S - 0.001,
          "WAV %r, expected %.2f s" % (a, packets * PCM_PACKET_S))
    check_completed_set(wav[0], packets)
    check_completed_log(output, 4)


def avi_flv(work):
    recordings, camera, cut, output = cut_and_restart(work, "second", config(
        "<qvx:SignFiles>true</qvx:SignFiles><qvx:AudioVideoFileFormat>AVI</qvx:AudioVideoFileFormat>"
        "<qvx:VideoFileFormat>FLV</qvx:VideoFileFormat>"),
        ["video_ch=0&audio_ch=0", "video_ch=0&audio_ch=-1"], 2)
    video, audio = expected(camera, cut, 1), expected(camera, cut, 2)

    avi = files_with(recordings, ".avi")
    check(len(avi) == 1, "AVI recordings: %r" % files_with(recordings, ""))
    # AVI states an audio start in whole audio frames (1024 samples): the nearest one to 16 ms.
    a = check_mixed(avi[0], video, audio, 0.5 / AUDIO_PER_SECOND + 0.001, "0:a")
    check(a["codec_name"] == "aac", "AVI audio %r" % a)
    chunk = first_audio_chunk(avi[0])
    check(not (chunk[0] == 0xFF and chunk[1] & 0xF0 == 0xF0), "AVI audio chunks carry ADTS headers")
    check_completed_set(avi[0], video + audio)

    flv = files_with(recordings, ".flv")
    check(len(flv) == 1, "FLV recordings: %r" % files_with(recordings, ""))
    v = stream_of(streams(flv[0]), "video", flv[0])
    check(int(v["nb_read_frames"]) >= video, "FLV video frames %s, expected %d" % (v["nb_read_frames"], video))
    check_completed_set(flv[0], video)
    check_completed_log(output, 2)


def set_files(data):
    """The files of the set of data file `data` (data file, index, description, note) with their bytes."""
    base = data[:data.index(".", len(os.path.dirname(data)) + 1)]
    found = {}
    for path in (data, base + ".mif", base + ".mfd", data + ".partial"):
        if os.path.exists(path):
            with open(path, "rb") as f:
                found[path] = f.read()
    return found


def damaged_index(work):
    """A cut MP4 recording whose index lost every entry (cut to its 4-byte header) is neither deleted
    nor cut at the next start: the set stays as found with its note and the log gives the reason and
    the count of sets left so; the AVI recording cut beside it is completed and reads whole."""
    damaged = {}

    def damage(recordings):
        mp4 = files_with(recordings, ".mp4")
        check(len(mp4) == 1, "MP4 recordings: %r" % files_with(recordings, ""))
        base = mp4[0][:-len(".mp4")]
        os.truncate(base + ".mif", 4)
        damaged.update(set_files(mp4[0]))
        check(len(damaged) == 4 and len(damaged[mp4[0]]) > 10_000, "the cut MP4 set: %r" %
              {path: len(data) for path, data in damaged.items()})

    recordings, camera, cut, output = cut_and_restart(work, "third", config(
        "<qvx:AudioVideoFileFormat>MP4</qvx:AudioVideoFileFormat><qvx:VideoFileFormat>AVI</qvx:VideoFileFormat>"),
        ["video_ch=0&audio_ch=0", "video_ch=0&audio_ch=-1"], 2, damage)
    mp4 = files_with(recordings, ".mp4")
    check(len(mp4) == 1 and set_files(mp4[0]) == damaged, "the damaged MP4 set was changed: %r" %
          files_with(recordings, ""))
    check(not output.has("Unfinished recording without media deleted"), "deleted: " + output.tail())
    check(output.count("Unfinished recording could not be completed") == 1, "not completed: " + output.tail())
    check(output.has("Unfinished recordings left as found"), "no count of the sets left: " + output.tail())

    video = expected(camera, cut, 1)
    avi = files_with(recordings, ".avi")
    check(len(avi) == 1, "AVI recordings: %r" % files_with(recordings, ""))
    v = stream_of(streams(avi[0]), "video", avi[0])
    check(int(v["nb_read_frames"]) >= video, "AVI video frames %s, expected %d" % (v["nb_read_frames"], video))
    errors = decode_errors(avi[0], "0")
    check(errors == "", "%s does not decode: %s" % (avi[0], errors))
    check_completed_set(avi[0], video)
    check_completed_log(output, 1)


def body():
    work = sys.argv[2]
    mp4_avi_raw_wav(work)
    avi_flv(work)
    damaged_index(work)


if __name__ == "__main__":
    main(body)
