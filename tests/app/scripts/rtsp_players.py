"""RTSP players join a device's live stream through the running program while the device sends, between
two key frames: each begins both tracks at the next key frame, gets every frame from there on (the audio
before that frame's presentation time left out) and keeps audio and video in step.

The program runs headless with an access file. A device (tests/server/scripts/media_device.py) sends
6 s of H.264 with two B-frames (a key frame every second) and AAC made by ffmpeg, at their own pace, once
an HTTP-FLV reader has made the program start its channels. 1.5 s into the stream (between the second and
the third key frame), three RTSP players join (one that starts late on a loaded machine begins at a later
key frame; ffmpeg waits at most 2 s for its first packet):
ffmpeg over TCP and ffmpeg over UDP copying both tracks into MP4 files (-c copy; each ends its input
2 s after the last packet), and GStreamer over TCP, whose pipeline tees the pictures and hands them and
the audio to application sinks (its decoded buffers logged by GStreamer's log tracer; ended by SIGINT).
Checked:
  - each MP4 file begins with a key frame after the players came and holds every picture from there on;
    its first audio frame is the first one at or after that picture's presentation time, and every
    audio frame after it is there (matched to the device's frames by their sizes);
  - in each file audio and video are in step: each packet's time less the device's time of the frame it
    holds is the same for both tracks (within 50 ms);
  - GStreamer decoded every picture from a key frame after it came and every audio frame from that
    frame's presentation time on, its picture times never go back, and its first picture and first audio
    frame come within 50 ms of each other.

Usage: rtsp_players.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import json
import os
import re
import signal
import stat
import statistics
import struct
import subprocess
import sys
import threading
import time

from programtest import Drain, check, main, program_env, run, stop, tcp_listening, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "scripts"))
import rtsp_media  # noqa: E402

DEVICE = 81
NAME = "device_%d_camera_1_mic_1" % DEVICE
RTSP_URL = "rtsp://127.0.0.1:12654/stream/%s.sdp" % NAME
FLV_URL = "http://127.0.0.1:12654/stream/%s.flv" % NAME
ACCESS = ("<Access DefaultLevel='3' AcceptUnknownUsers='false' AcceptUnknownDevices='false' "
          "LoopbackTrust='true'><Device ID='%d' Password='secret'/></Access>" % DEVICE)
SECONDS = "6"
JOIN_S = 1.5        # when the players join, from the first frame sent (between the key frames at 1 and 2 s)
SYNC_S = 0.05       # how far apart audio and video may be
ADTS_HEADER = 7     # bytes of the ADTS header (no CRC) that the MP4 samples do not hold
GST_BUFFERS = re.compile(r"do_push_buffer_pre:<(video|audio):src>.*?, pts (\d+):(\d+):([\d.]+)")


class Media:
    """The device's frames, in decode order per track, with their times relative to the first frame."""

    def __init__(self):
        packets = sorted(rtsp_media.media_packets(SECONDS, gop="25", sample_rate="44100"), key=lambda p: p[2])
        base = packets[0][2]
        self.video = []  # (decode µs, presentation µs, key, bytes)
        self.audio = []  # (time µs, bytes)
        self.frames = b""
        for kind, key, dts, pts, data in packets:
            flags = 0x03
            if kind == 1:
                flags |= (0x08 if key else 0) | (0x10 if b"\x00\x00\x00\x01\x67" in data else 0)
                self.video.append((dts - base, pts - base, key, data))
            else:
                self.audio.append((dts - base, data))
            self.frames += struct.pack("<BIqI", kind, flags, dts - base, len(data)) + data


def packets_of(path):
    """The MP4 file's packets per track (0 audio, 1 video, as in the SDP): [(pts seconds or None, size)]."""
    result = run(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,size", "-of", "json",
                  path], timeout=60)
    check(result.returncode == 0, "ffprobe refused %s: %s" % (path, result.stderr[-500:]))
    tracks = {0: [], 1: []}
    for packet in json.loads(result.stdout).get("packets", []):
        pts = packet.get("pts_time")
        tracks[int(packet["stream_index"])].append((float(pts) if pts not in (None, "N/A") else None,
                                                    int(packet["size"])))
    return tracks


def check_file(path, media):
    """The checks of one MP4 file."""
    tracks = packets_of(path)
    audio, video = tracks[0], tracks[1]
    check(len(video) >= 25 and len(audio) >= 40, "%s: %d pictures, %d audio frames" % (path, len(video), len(audio)))
    # The first picture is a key frame: the one whose size it has (Annex B with 4-byte start codes and
    # the MP4 sample with 4-byte lengths are as long).
    keys = [n for n, (_, _, key, data) in enumerate(media.video) if key and len(data) == video[0][1]]
    check(len(keys) == 1, "%s: first picture of %d bytes is no key frame of the device's" % (path, video[0][1]))
    first = keys[0]
    start = media.video[first][1]
    check(start > JOIN_S * 1e6, "%s: began at the key frame at %.2f s, before the players came" % (path, start / 1e6))
    # Every picture from there on; ffmpeg completes a picture when the next begins, so the last one sent
    # may be missing.
    wanted = [len(v[3]) for v in media.video[first:]]
    sizes = [size for _, size in video]
    check(sizes == wanted[:len(sizes)] and len(sizes) >= len(wanted) - 1,
          "%s: pictures from the key frame on differ from the device's (%d of %d)" % (path, len(sizes), len(wanted)))
    # The audio: from the first frame at or after the key frame's presentation time, every one.
    audio_first = next(n for n, (t, _) in enumerate(media.audio) if t >= start)
    wanted = [len(data) - ADTS_HEADER for _, data in media.audio[audio_first:]]
    sizes = [size for _, size in audio]
    check(sizes == wanted[:len(sizes)] and len(sizes) >= len(wanted) - 1,
          "%s: audio from %.3f s on differs from the device's (%d of %d frames; first %r, wanted %r)"
          % (path, start / 1e6, len(sizes), len(wanted), sizes[:4], wanted[:4]))
    # In step: (file time - device time) of the pictures (their presentation times; ffmpeg's H.264 parser
    # loses the first picture's time) and of the audio frames.
    video_offsets = [pts - media.video[first + n][1] / 1e6 for n, (pts, _) in enumerate(video) if n and pts is not None]
    audio_offsets = [pts - media.audio[audio_first + n][0] / 1e6 for n, (pts, _) in enumerate(audio) if pts is not None]
    skew = statistics.median(video_offsets) - statistics.median(audio_offsets)
    check(abs(skew) <= SYNC_S, "%s: video is %.3f s off the audio" % (path, skew))


def gstreamer_times(output):
    """The times (seconds) of the decoded pictures and audio frames GStreamer's log shows, in order."""
    times = {"video": [], "audio": []}
    for match in GST_BUFFERS.finditer(output):
        times[match.group(1)].append(int(match.group(2)) * 3600 + int(match.group(3)) * 60 + float(match.group(4)))
    return times["video"], times["audio"]


def body(program, work):
    media = Media()
    frames = os.path.join(work, "frames.bin")
    with open(frames, "wb") as f:
        f.write(media.frames)
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, stat.S_IRUSR | stat.S_IWUSR)
    handshake = os.path.join(work, "hs")
    os.makedirs(handshake)
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data"),
                                "--access-file", access], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=program_env())
    output = Drain(process.stdout)
    children = []
    try:
        wait_until(lambda: tcp_listening(12654), 15, "TCP 12654 listening")
        device = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "server", "scripts",
                                                                "media_device.py"),
                                   "12654", str(DEVICE), frames, handshake], stdout=subprocess.DEVNULL)
        children.append(device)
        wait_until(lambda: os.path.exists(os.path.join(handshake, "device_up")), 20, "the device up")
        time.sleep(0.5)  # the device's status travels behind its login on the same conversation
        # A reader that makes the program start the device's channels before the stream begins.
        children.append(subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-m", "60", FLV_URL]))
        time.sleep(1.0)
        with open(os.path.join(handshake, "go"), "w") as f:
            f.write("1")
        time.sleep(JOIN_S)
        mp4 = {transport: os.path.join(work, transport + ".mp4") for transport in ("tcp", "udp")}
        players = {transport: subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", transport, "-timeout", "2000000",
             "-i", RTSP_URL,
             "-map", "0", "-c", "copy", "-y", mp4[transport]], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for transport in mp4}
        gst = subprocess.Popen(
            ["gst-launch-1.0", "-e", "rtspsrc", "location=" + RTSP_URL, "protocols=tcp", "latency=500", "name=s",
             "s.", "!", "application/x-rtp,media=video", "!", "rtph264depay", "!", "h264parse", "!", "tee",
             "name=t", "t.", "!", "queue", "!", "avdec_h264", "!", "identity", "name=video", "!", "appsink",
             "sync=true", "max-buffers=1", "drop=true", "wait-on-eos=false", "t.", "!", "queue", "!", "fakesink",
             "s.", "!", "application/x-rtp,media=audio", "!", "rtpmp4gdepay", "!", "aacparse", "!", "avdec_aac",
             "!", "identity", "name=audio", "!", "appsink", "sync=true", "max-buffers=1", "drop=true",
             "wait-on-eos=false"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, GST_TRACERS="log", GST_DEBUG="GST_BUFFER:7", GST_DEBUG_NO_COLOR="1"))
        gst_output = []
        gst_reader = threading.Thread(
            target=lambda: gst_output.extend(line for line in gst.stdout if "do_push_buffer_pre:<" in line
                                             or "ERROR" in line))
        gst_reader.start()
        children += list(players.values()) + [gst]
        wait_until(lambda: os.path.exists(os.path.join(handshake, "sent")), 60, "the device's media sent")
        # ffmpeg ends its input 2 s after the last packet (-timeout) and closes its file; GStreamer ends its
        # stream on SIGINT, once its jitter buffer has handed on what it holds.
        for transport, player in players.items():
            out, _ = player.communicate(timeout=30)
            check(os.path.exists(mp4[transport]), "ffmpeg over %s wrote no file: %s" % (transport, out[-500:]))
        # What it decoded is logged as it goes: one that has not ended its stream 15 s after SIGINT (a
        # loaded machine) is killed and its log read all the same.
        gst.send_signal(signal.SIGINT)
        try:
            gst.wait(timeout=15)
        except subprocess.TimeoutExpired:
            gst.kill()
            gst.wait()
        finally:
            gst_reader.join(10)
        for path in mp4.values():
            check_file(path, media)
        log = "".join(gst_output)
        check("ERROR" not in log, "GStreamer: " + log[-500:])
        video, audio = gstreamer_times(log)
        # Every picture from a key frame after the players came on, and every audio frame from that
        # frame's presentation time on.
        starts = [(len(media.video) - n, len(media.audio) - next(a for a, (t, _) in enumerate(media.audio) if t >= pts))
                  for n, (_, pts, key, _) in enumerate(media.video) if key and pts > JOIN_S * 1e6]
        check((len(video), len(audio)) in starts, "GStreamer decoded %d pictures and %d audio frames; from a key "
              "frame on it would be one of %r" % (len(video), len(audio), starts))
        check(all(b >= a for a, b in zip(video, video[1:])), "GStreamer's picture times go back: %r" % video[:40])
        check(abs(video[0] - audio[0]) <= SYNC_S, "GStreamer began its pictures at %.3f s and its audio at %.3f s"
              % (video[0], audio[0]))
        with open(os.path.join(handshake, "finish"), "w") as f:
            f.write("1")
        device.wait(20)
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            print(output.tail())
        with open(os.path.join(handshake, "finish"), "w") as f:
            f.write("1")
        for child in children + ([process] if process is not None else []):
            if child.poll() is None:
                child.kill()
                child.wait()


if __name__ == "__main__":
    main(lambda: body(sys.argv[1], sys.argv[2]))
