#pragma once
// H.264 with B-frames and AAC made by ffmpeg, as device packets for the writer tests: whole access
// units as a device reached over the network sends them, or one NAL unit per packet (parameter sets
// flagged 0x10, IDR slices 0x08, delimiters and SEI left out); and what ffmpeg and ffprobe make of a
// recording of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/media/LiveMediaSamples.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/support/ShellPipe.h"

namespace bframes {

// The video of `samples` as device packets; `unitPackets` cuts each access unit into its NAL units.
inline std::vector<SSyntheticPacket> VideoPackets(const live_samples::SSamples& samples, bool unitPackets) {
    std::vector<SSyntheticPacket> packets;
    for (const live_samples::SFrame& frame : samples.frames) {
        if (!frame.bVideo) continue;
        if (!unitPackets) {
            packets.push_back({1, frame.llTimeUs, frame.dwFlags, frame.data});
            continue;
        }
        const std::string& d = frame.data;
        size_t i = 0;
        while (i < d.size()) {
            const uint32_t code = live_samples::StartCode(d, i);
            if (code == 0) {
                ++i;
                continue;
            }
            size_t end = i + code;
            while (end < d.size() && !live_samples::StartCode(d, end)) ++end;
            const std::string unit = d.substr(i + code, end - i - code);
            i = end;
            if (unit.empty()) continue;
            const int type = unit[0] & 0x1F;
            uint32_t flags = 0x03;
            if (type == 7 || type == 8)
                flags |= 0x10;
            else if (type == 5)
                flags |= 0x08;
            else if (type != 1)
                continue;
            packets.push_back({1, frame.llTimeUs, flags, std::string("\0\0\0\1", 4) + unit});
        }
    }
    return packets;
}

// `packets` (one NAL unit each) with every run of parameter-set packets joined to the picture after it,
// as a device that sends whole access units does.
inline std::vector<SSyntheticPacket> JoinParameterSets(const std::vector<SSyntheticPacket>& packets) {
    std::vector<SSyntheticPacket> out;
    std::string pending;
    uint32_t pendingFlags = 0;
    for (const SSyntheticPacket& packet : packets) {
        if (packet.type == 1 && (packet.flags & 0x10)) {
            pending += packet.bytes;
            pendingFlags |= packet.flags;
            continue;
        }
        SSyntheticPacket joined = packet;
        joined.bytes = pending + packet.bytes;
        joined.flags |= pendingFlags;
        pending.clear();
        pendingFlags = 0;
        out.push_back(joined);
    }
    return out;
}

inline std::vector<SSyntheticPacket> AudioPackets(const live_samples::SSamples& samples) {
    std::vector<SSyntheticPacket> packets;
    for (const live_samples::SFrame& frame : samples.frames)
        if (!frame.bVideo) packets.push_back({2, frame.llTimeUs, frame.dwFlags, frame.data});
    return packets;
}

inline std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ffmpeg -xerror decodes `path` to the end: empty, or what went wrong.
inline std::string StrictDecodeErrors(const std::string& path) {
    const SShellResult r =
        RunShellWithInput("ffmpeg -nostdin -v error -xerror -i '" + path + "' -f null - 2>&1", "", 60);
    if (r.exitCode != 0) return "ffmpeg exit " + std::to_string(r.exitCode) + ": " + r.output;
    return r.output;
}

// The presentation times (s) of the decoded video frames, in the order ffprobe gives them.
inline std::vector<double> VideoFrameTimes(const std::string& path) {
    std::vector<double> times;
    const SShellResult r = RunShellWithInput(
        "ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 '" + path + "'", "", 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(start, end - start);
        if (!line.empty()) times.push_back(std::atof(line.c_str()));
        start = end + 1;
    }
    return times;
}

}  // namespace bframes
