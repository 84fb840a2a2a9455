// Players of a device's live stream and of recordings made from it: ffprobe reads each as a player
// (live_samples::Probe) and must decode every frame the device sent. Shared by the media device tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "tests/media/LiveMediaSamples.h"

namespace media_device_test {

// The addresses players ask the relay server on loopback `port` for the live stream `name`
// ("device_<id>_camera_<n>_mic_<n>"): `rtmp` times RTMP, then `flv` times HTTP-FLV.
inline std::vector<std::string> PlayerInputs(uint32_t port, const std::string& name, int rtmp, int flv) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> inputs;
    for (int i = 0; i < rtmp; ++i) inputs.push_back("rtmp://" + host + "/live/" + name);
    for (int i = 0; i < flv; ++i) inputs.push_back("http://" + host + "/stream/" + name + ".flv");
    return inputs;
}

// Starts one ffprobe player per input, each on its own thread and given at most `timeoutSeconds`; the
// futures give what each decoded, in the order of `inputs`.
inline std::vector<std::future<live_samples::SProbe>> StartPlayers(const std::vector<std::string>& inputs,
                                                                   int timeoutSeconds) {
    std::vector<std::future<live_samples::SProbe>> players;
    for (const std::string& input : inputs)
        players.push_back(std::async(std::launch::async, [input, timeoutSeconds] {
            return live_samples::Probe(input, timeoutSeconds);
        }));
    return players;
}

// Whether a check also wants the audio and the video to start together (within 0.1 s).
enum class EStarts { Any, Together };

// Checks that `probe` decoded exactly the video and audio frames of `samples`.
inline void ExpectEveryFrame(const live_samples::SProbe& probe, const live_samples::SSamples& samples,
                             EStarts starts) {
    ASSERT_TRUE(probe.bOk) << probe.text;
    EXPECT_EQ(probe.iVideoFrames, samples.iVideoFrames) << probe.text;
    EXPECT_EQ(probe.iAudioFrames, samples.iAudioFrames) << probe.text;
    if (starts == EStarts::Together)
        EXPECT_LE(std::abs(probe.dVideoStart - probe.dAudioStart), 0.1) << probe.text;
    // The samples' 25 pictures a second (with B-frames) are presented 40 ms apart, in order.
    // (ffprobe's frame listing may leave out the last picture the decoder gives back at the end.)
    EXPECT_GE(static_cast<int>(probe.videoTimes.size()), samples.iVideoFrames - 1);
    EXPECT_EQ(live_samples::EvenlyRising(probe.videoTimes, 0.04), "");
}

// Waits for every player StartPlayers began and checks each with ExpectEveryFrame, naming its input.
inline void ExpectEveryPlayerDecodedEveryFrame(std::vector<std::future<live_samples::SProbe>>& players,
                                               const std::vector<std::string>& inputs,
                                               const live_samples::SSamples& samples, EStarts starts) {
    for (size_t i = 0; i < players.size(); ++i) {
        SCOPED_TRACE(inputs[i]);
        ExpectEveryFrame(players[i].get(), samples, starts);
    }
}

}  // namespace media_device_test
