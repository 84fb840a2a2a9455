#pragma once
// H.264 with B-frames and AAC made by ffmpeg, as device packets for the writer tests: whole access
// units as a device reached over the network sends them, or one NAL unit per packet (parameter sets
// flagged 0x10, IDR slices 0x08, delimiters and SEI left out); and what ffmpeg and ffprobe make of a
// recording of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/XMLLogger.h"
#include "tests/media/LiveMediaSamples.h"
#include "tests/recording/SyntheticMedia.h"
#include "tests/recording/WriterTestSupport.h"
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

// How a B-frame recording case feeds the samples: whole access units or one unit per packet, with or
// without the audio, all video frames or the first `frames` (0: all).
struct SCase {
    const char* name;
    bool unitPackets;
    bool audio;
    int frames;
};

inline std::vector<SCase> Cases() {
    return {
        {"aus", false, true, 0},
        {"units", true, false, 0},
        {"cut", false, false, 5},  // I P B B P: the recording ends before that P's B-frames
    };
}

// Records case `c` of `samples` as `setup` (its channels set by the case; its descriptions those of
// the samples) into `dir`/<name><extension>, and checks what every container gives: ffmpeg decodes it
// strictly, both channels have their frame counts, the decoded frames come at increasing presentation
// times. Sets `*pPath` and `*pExpected` (the video frames recorded). Fatal failures end it early.
inline void RecordCase(const SCase& c, SRecordingSetup setup, const std::string& extension,
                       ScratchDirectory& dir, IStreamHeaderSource* source,
                       const live_samples::SSamples& samples, std::string* pPath, int* pExpected) {
    setup.audioIndex = c.audio ? 0 : -1;
    setup.videoIndex = 0;
    setup.audio = AudioDescription(kCompressionAAC, 44100);
    setup.video = H264Description(320, 240, 25);
    std::vector<SSyntheticPacket> video;
    int frames = 0;
    for (const SSyntheticPacket& packet : VideoPackets(samples, c.unitPackets)) {
        if (c.frames > 0 && (video.empty() || packet.time != video.back().time) && frames++ == c.frames)
            break;
        video.push_back(packet);
    }
    const int expected = c.frames > 0 ? c.frames : samples.iVideoFrames;
    *pExpected = expected;
    ASSERT_TRUE(RecordPackets(setup, dir.FileW(c.name), source,
                              c.audio ? MergeByTime(video, AudioPackets(samples)) : video));
    const std::string path = dir.File(std::string(c.name) + extension);
    *pPath = path;
    EXPECT_EQ(StrictDecodeErrors(path), "");
    const auto probe = Probe(path);
    ASSERT_FALSE(probe.empty());
    const std::string v = probe.at("streams.stream.0.codec_type") == "video" ? "0" : "1";
    EXPECT_EQ(probe.at("streams.stream." + v + ".nb_read_frames"), std::to_string(expected));
    if (c.audio) {
        EXPECT_EQ(probe.at("streams.stream." + std::string(v == "0" ? "1" : "0") + ".nb_read_frames"),
                  std::to_string(samples.iAudioFrames));
    }
    const std::vector<double> times = VideoFrameTimes(path);
    ASSERT_EQ(times.size(), static_cast<size_t>(expected));
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << "frame " << i;
}

// Records `packets` (video channel 0 of device 5, described as 160x120 at 25 frames/s) with a writer
// of `fileType` into `dir`/part<n><extension>, as the recorder does: a writer that closed itself gets
// the next file at the next packet, by when `source` hands out `nextAvcC`. Sets `*pFiles` to the
// files made.
inline void RecordAcrossSequenceChange(int32_t fileType, const std::u16string& extension,
                                       ScratchDirectory& dir, CFakeStreamHeaderSource& source,
                                       const std::vector<SSyntheticPacket>& packets,
                                       const std::vector<uint8_t>& nextAvcC, IXMLLogger* logger,
                                       int* pFiles) {
    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(fileType);
    int files = 0;
    auto start = [&] {
        ASSERT_TRUE(writer->Create(dir.FileW("part" + std::to_string(files++)), extension, u".mif"));
        writer->SetMessagingManagement(&source);
        if (logger != nullptr) writer->SetLogger(logger);
        writer->SetChannels(5, -1, 0);
        writer->SetVideoDescription(H264Description(160, 120, 25));
        writer->Prepare();
        ASSERT_TRUE(writer->WriteFileHeader());
    };
    ASSERT_NO_FATAL_FAILURE(start());
    for (const SSyntheticPacket& packet : packets) {
        if (!writer->IsOpen()) {
            source.SetHeader(5, 1, 0, nextAvcC);
            ASSERT_NO_FATAL_FAILURE(start());
        }
        writer->SetCurrentPacket(packet.type, packet.time, packet.flags);
        writer->Write(packet.bytes.data(), static_cast<int32_t>(packet.bytes.size()));
    }
    writer->Close();
    writer->SetLogger(nullptr);
    writer->SetMessagingManagement(nullptr);
    *pFiles = files;
}

// One file of a recording across a sequence change: its name, picture width and frame count.
struct SPart {
    std::string name;
    const char* width;
    int frames;
};

// Every part has its width and frame count for ffprobe and decodes (`strict`: with -xerror).
inline void ExpectPartsDecode(ScratchDirectory& dir, const std::vector<SPart>& parts, bool strict) {
    for (const SPart& part : parts) {
        SCOPED_TRACE(part.name);
        const std::string path = dir.File(part.name);
        const auto probe = Probe(path);
        ASSERT_FALSE(probe.empty());
        EXPECT_EQ(probe.at("streams.stream.0.width"), part.width);
        EXPECT_EQ(probe.at("streams.stream.0.nb_read_frames"), std::to_string(part.frames));
        EXPECT_EQ(strict ? StrictDecodeErrors(path) : DecodeErrors(path), "");
    }
}

}  // namespace bframes
