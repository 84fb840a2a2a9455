#!/usr/bin/env python3
"""Makes the media a test device sends to RTSP players: H.264 (with two B-frames, or as many as asked)
and AAC from ffmpeg's test sources, muxed to MPEG-TS (so the video is Annex B with parameter sets before
each key frame and the audio is ADTS), then listed packet by packet with ffprobe and written as a simple
packets file, in decode order:

    "QVXMEDIA", then per packet: type u8 (1 video, 2 audio), key u8, decode time in microseconds i64
    (LE; the time a device stamps the packet with), presentation time in microseconds i64 (LE), size
    u32 (LE), the bytes (video start codes all 4 bytes long).

Usage: rtsp_media.py OUT_PACKETS_FILE SECONDS [B_FRAMES]
"""
import json
import os
import struct
import subprocess
import sys
import tempfile


def normalise_start_codes(data):
    """Every 3-byte start code becomes a 4-byte one (the device form the relay server reads)."""
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        if data[i:i + 3] == b"\x00\x00\x01" and not (i > 0 and data[i - 1] == 0):
            out += b"\x00\x00\x00\x01"
            i += 3
        else:
            out.append(data[i])
            i += 1
    return bytes(out)


def hex_dump_bytes(text):
    out = bytearray()
    for line in text.splitlines():
        if ":" not in line:
            continue
        hex_part = line.split(":", 1)[1][:41]
        out += bytes.fromhex("".join(hex_part.split()))
    return bytes(out)


def media_packets(seconds, b_frames="2", gop="25", sample_rate="48000"):
    """The packets of `seconds` of the media (`b_frames` B-frames, a key frame every `gop` pictures, mono
    AAC at `sample_rate`), in decode order: (type 1 video or 2 audio, key, decode time µs, presentation
    time µs, bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        ts = os.path.join(tmp, "media.ts")
        subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
             "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + sample_rate,
             "-t", seconds, "-c:v", "libx264", "-preset", "ultrafast", "-bf", b_frames, "-g", gop,
             "-keyint_min", gop, "-sc_threshold", "0", "-x264-params", "b-adapt=0:open-gop=0",
             "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "1", "-b:a", "64k", "-f", "mpegts", ts],
            check=True, timeout=120)
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-show_packets", "-show_data", "-show_streams", "-of", "json", ts],
            check=True, timeout=120, capture_output=True, text=True)
    info = json.loads(probe.stdout)
    kinds = {}
    bases = {}
    for stream in info["streams"]:
        kinds[stream["index"]] = 1 if stream["codec_type"] == "video" else 2
        num, den = stream["time_base"].split("/")
        bases[stream["index"]] = (int(num), int(den))
    packets = []
    for packet in info["packets"]:
        index = packet["stream_index"]
        kind = kinds[index]
        num, den = bases[index]
        pts_us = int(packet["pts"]) * num * 1_000_000 // den
        dts_us = int(packet.get("dts", packet["pts"])) * num * 1_000_000 // den
        data = hex_dump_bytes(packet["data"])
        if kind == 1:
            data = normalise_start_codes(data)
        key = 1 if "K" in packet.get("flags", "") else 0
        packets.append((kind, key, dts_us, pts_us, data))
    return packets


def main():
    out_path, seconds = sys.argv[1], sys.argv[2]
    b_frames = sys.argv[3] if len(sys.argv) > 3 else "2"
    with open(out_path, "wb") as out:
        out.write(b"QVXMEDIA")
        for kind, key, dts_us, pts_us, data in media_packets(seconds, b_frames):
            out.write(struct.pack("<BBqqI", kind, key, dts_us, pts_us, len(data)))
            out.write(data)


if __name__ == "__main__":
    main()
