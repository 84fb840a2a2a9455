#pragma once
// H.264 (with B-frames) and AAC made by ffmpeg, cut into the whole frames a device sends, for the
// tests of the live viewers (FLV files, HTTP-FLV and RTMP players). Header-only so the server tests
// can use it too.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ScratchDirectory.h"
#include "tests/support/ShellPipe.h"

namespace live_samples {

struct SFrame {
    bool bVideo = true;
    int64_t llTimeUs = 0;
    uint32_t dwFlags = 0;  // 0x08 key frame (IDR), 0x10 parameter sets in the frame
    std::string data;
};

struct SSamples {
    std::vector<SFrame> frames;  // video and audio, merged by time (video first at equal times)
    std::string avcRecord;       // AVC decoder configuration record of the first SPS and PPS
    std::string aacConfig;       // 2-byte audio-specific configuration
    int iVideoFrames = 0;
    int iAudioFrames = 0;
};

inline uint32_t StartCode(const std::string& s, size_t i) {
    if (i + 3 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return 3;
    if (i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1) return 4;
    return 0;
}

// Makes `seconds` of 25 fps 320x240 H.264 (`bFrames` B-frames, two by default, a key frame every 25
// frames, an access unit delimiter before each frame, parameter sets repeated at each key frame) and
// 44.1 kHz AAC; empty frames when ffmpeg fails. Frames carry their decode times, 40 ms apart.
inline SSamples Make(const ScratchDirectory& dir, int seconds = 2, int bFrames = 2) {
    SSamples samples;
    const std::string video = dir.File("v.h264"), audio = dir.File("a.aac");
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -t " +
        std::to_string(seconds) + " -c:v libx264 -preset ultrafast -bf " + std::to_string(bFrames) +
        " -g 25 -x264-params aud=1:repeat-headers=1 -pix_fmt yuv420p "
        "-tune film -f h264 " +
        video +
        " && ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
        "sine=frequency=440:sample_rate=44100 -t " +
        std::to_string(seconds) + " -c:a aac -b:a 64k -f adts " + audio;
    if (RunShellWithInput(command, "", 60).exitCode != 0) return samples;
    const std::string v = ReadBytesFromFile(video), a = ReadBytesFromFile(audio);

    // Video: access units begin at each AUD (type 9); each is one frame, in decode order, 40 ms apart.
    std::vector<size_t> starts;
    for (size_t i = 0; i < v.size(); ++i) {
        const uint32_t n = StartCode(v, i);
        if (n && i + n < v.size() && (v[i + n] & 0x1F) == 9) starts.push_back(i);
        if (n) i += n - 1;
    }
    std::vector<SFrame> videoFrames;
    std::string sps;  // the first SPS, until its PPS completes the record
    for (size_t k = 0; k < starts.size(); ++k) {
        SFrame f;
        f.data = v.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : v.size()) - starts[k]);
        f.llTimeUs = static_cast<int64_t>(k) * 40000;
        for (size_t i = 0; i < f.data.size(); ++i) {
            const uint32_t n = StartCode(f.data, i);
            if (!n || i + n >= f.data.size()) continue;
            const int type = f.data[i + n] & 0x1F;
            if (type == 5) f.dwFlags |= 0x08;
            if (type == 7 || type == 8) {
                f.dwFlags |= 0x10;
                size_t end = i + n;
                while (end < f.data.size() && !StartCode(f.data, end)) ++end;
                const std::string unit = f.data.substr(i + n, end - i - n);
                if (type == 7 && sps.empty() && samples.avcRecord.empty()) sps = unit;
                if (type == 8 && samples.avcRecord.empty() && !sps.empty()) {
                    std::string r;
                    r += '\x01';
                    r += sps.substr(1, 3);
                    r += '\xFF';
                    r += '\xE1';
                    r += static_cast<char>(sps.size() >> 8);
                    r += static_cast<char>(sps.size());
                    r += sps;
                    r += '\x01';
                    r += static_cast<char>(unit.size() >> 8);
                    r += static_cast<char>(unit.size());
                    r += unit;
                    samples.avcRecord = r;
                    sps.clear();
                }
            }
            i += n - 1;
        }
        f.dwFlags |= 0x03;
        videoFrames.push_back(std::move(f));
    }
    // Audio: ADTS frames of 1024 samples.
    std::vector<SFrame> audioFrames;
    for (size_t i = 0; i + 7 <= a.size();) {
        const auto* p = reinterpret_cast<const uint8_t*>(a.data() + i);
        const size_t length = ((p[3] & 0x03u) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
        if (p[0] != 0xFF || length < 7 || i + length > a.size()) break;
        if (samples.aacConfig.empty()) {
            const uint32_t objectType = (p[2] >> 6) + 1u, frequency = (p[2] >> 2) & 0x0F;
            const uint32_t channels = ((p[2] & 0x01u) << 2) | (p[3] >> 6);
            samples.aacConfig = {static_cast<char>((objectType << 3) | (frequency >> 1)),
                                 static_cast<char>(((frequency & 1u) << 7) | (channels << 3))};
        }
        SFrame f;
        f.bVideo = false;
        f.dwFlags = 0x03;
        f.llTimeUs = static_cast<int64_t>(audioFrames.size()) * 1024 * 1'000'000 / 44100;
        f.data = a.substr(i, length);
        audioFrames.push_back(std::move(f));
        i += length;
    }
    samples.iVideoFrames = static_cast<int>(videoFrames.size());
    samples.iAudioFrames = static_cast<int>(audioFrames.size());
    samples.frames = std::move(videoFrames);
    samples.frames.insert(samples.frames.end(), audioFrames.begin(), audioFrames.end());
    std::stable_sort(samples.frames.begin(), samples.frames.end(),
                     [](const SFrame& x, const SFrame& y) { return x.llTimeUs < y.llTimeUs; });
    return samples;
}

// ffprobe's view of a media file or URL: frames decoded per stream and the streams' start times.
struct SProbe {
    bool bOk = false;
    int iVideoFrames = -1;
    int iAudioFrames = -1;
    double dVideoStart = -1;
    double dAudioStart = -1;
    std::vector<double> videoTimes;  // presentation times of the decoded video frames, output order
    std::string text;
};

inline SProbe Probe(const std::string& input, int timeoutSeconds = 30) {
    SProbe probe;
    const SShellResult r = RunShellWithInput(
        "ffprobe -v error -count_frames -show_entries stream=codec_type,nb_read_frames,start_time:"
        "frame=media_type,pts_time -of csv=p=0 '" +
            input + "'",
        "", timeoutSeconds);
    probe.text = r.output;
    probe.bOk = r.exitCode == 0;
    size_t position = 0;
    while (position < r.output.size()) {
        const size_t end = std::min(r.output.find('\n', position), r.output.size());
        const std::string line = r.output.substr(position, end - position);
        position = end + 1;
        // Streams: codec_type,start_time,nb_read_frames; frames: media_type,pts_time.
        const size_t c1 = line.find(','), c2 = line.find(',', c1 + 1);
        if (c1 != std::string::npos && c2 == std::string::npos) {
            if (line.compare(0, c1, "video") == 0 && line.compare(c1 + 1, std::string::npos, "N/A") != 0)
                probe.videoTimes.push_back(std::atof(line.c_str() + c1 + 1));
            continue;
        }
        if (c1 == std::string::npos || c2 == std::string::npos) continue;
        const std::string type = line.substr(0, c1);
        const double start = std::atof(line.substr(c1 + 1, c2 - c1 - 1).c_str());
        const int frames = std::atoi(line.substr(c2 + 1).c_str());
        if (type == "video") {
            probe.iVideoFrames = frames;
            probe.dVideoStart = start;
        } else if (type == "audio") {
            probe.iAudioFrames = frames;
            probe.dAudioStart = start;
        }
    }
    return probe;
}

// Whether ffmpeg decodes `input` to the end without any error (-xerror).
inline bool DecodesCleanly(const std::string& input, std::string* errors, int timeoutSeconds = 30) {
    const SShellResult r = RunShellWithInput(
        "{ ffmpeg -hide_banner -v error -xerror -i '" + input + "' -f null - 2>&1; echo \"exit=$?\"; }", "",
        timeoutSeconds);
    if (errors) *errors = r.output;
    return r.output == "exit=0\n";
}

// The presentation times (seconds) of the video frames ffprobe decodes from `input`, in output order;
// empty when ffprobe fails.
inline std::vector<double> VideoPresentationTimes(const std::string& input, int timeoutSeconds = 30) {
    std::vector<double> times;
    const SShellResult r = RunShellWithInput(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" + input + "'", "",
        timeoutSeconds);
    if (r.exitCode != 0) return times;
    size_t position = 0;
    while (position < r.output.size()) {
        const size_t end = std::min(r.output.find('\n', position), r.output.size());
        const std::string line = r.output.substr(position, end - position);
        position = end + 1;
        if (!line.empty() && line != "N/A") times.push_back(std::atof(line.c_str()));
    }
    return times;
}

// Empty when `times` rise by `step` seconds (within `tolerance`) from each to the next; else a
// description of the first fault.
inline std::string EvenlyRising(const std::vector<double>& times, double step, double tolerance = 0.0015) {
    for (size_t i = 1; i < times.size(); ++i) {
        const double d = times[i] - times[i - 1];
        if (d < step - tolerance || d > step + tolerance)
            return "frame " + std::to_string(i) + ": " + std::to_string(times[i - 1]) + " -> " +
                   std::to_string(times[i]);
    }
    return {};
}

// The frames file that tests/server/scripts/media_device.py reads: per frame a kind byte (1 video,
// 2 audio), the flags (32-bit), the time in microseconds (64-bit), the length (32-bit) and the bytes,
// host order.
inline std::string FramesFile(const SSamples& samples) {
    std::string out;
    for (const auto& f : samples.frames) {
        const uint8_t kind = f.bVideo ? 1 : 2;
        const uint32_t flags = f.dwFlags;
        const int64_t at = f.llTimeUs;
        const uint32_t length = static_cast<uint32_t>(f.data.size());
        out.append(reinterpret_cast<const char*>(&kind), 1);
        out.append(reinterpret_cast<const char*>(&flags), 4);
        out.append(reinterpret_cast<const char*>(&at), 8);
        out.append(reinterpret_cast<const char*>(&length), 4);
        out += f.data;
    }
    return out;
}

}  // namespace live_samples
