#pragma once
#include <cstdint>

#include "records/ChannelDescriptors.h"

// How uncompressed (PCM) and G.711 audio of a channel lies in its packets, for the containers that
// store those samples as they came (WAV, MP4). Plain values; any thread.
struct SPcmAudioLayout {
    bool known = false;             // PCM, G.711 A-law or G.711 mu-law
    uint16_t waveFormat = 0;        // WAVE format tag: 1 PCM, 6 A-law, 7 mu-law
    const char* mp4Type = nullptr;  // MP4 sound sample entry: "sowt", "raw ", "alaw" or "ulaw"
    uint16_t channels = 0;
    uint16_t bytesPerSample = 0;  // per channel
    uint32_t frameBytes = 0;      // one sample of every channel
};

// The layout of `audio`. PCM samples are little-endian (signed; unsigned when 8-bit, as WAV keeps
// them), their size the channel sample size in bytes (a value of 8, 16, 24 or 32 is read as bits;
// anything else unknown is taken as 2 bytes); G.711 samples are one byte. A channel count below 1
// counts as mono. `known` is false for every other coding.
SPcmAudioLayout PcmAudioLayoutOf(const SAudioChannelInfo& audio);
