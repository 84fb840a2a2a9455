/*
 * Fills a caller's buffer with a PCM WAVE header, one field at a time at fixed offsets. The
 * derived fields are computed in a wider type and then clamped to the width of their field.
 */
#include "foundation/WaveHeader.h"

#include <cstring>

#include "foundation/ByteOrder.h"

namespace {

uint32_t Saturate32(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
uint16_t Saturate16(uint32_t v) { return v > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(v); }

}  // namespace

void WriteWaveHeader(uint8_t* out, uint16_t channels, uint16_t bytesPerSample, uint32_t sampleRate, uint32_t dataSize) {
    if (!out) return;
    std::memcpy(out + 0, "RIFF", 4);
    // The 36 is the 44 header bytes less the 8 up to the end of this field.
    WriteUInt32LE(out + 4, Saturate32(static_cast<uint64_t>(dataSize) + 36));
    std::memcpy(out + 8, "WAVE", 4);
    std::memcpy(out + 12, "fmt ", 4);
    WriteUInt32LE(out + 16, 16);
    WriteUInt16LE(out + 20, 1);
    WriteUInt16LE(out + 22, channels);
    WriteUInt32LE(out + 24, sampleRate);
    // Widened before multiplying, so the full product is there to clamp. Two channels of 2 bytes
    // at 44100 give 176400.
    WriteUInt32LE(out + 28, Saturate32(static_cast<uint64_t>(channels) * bytesPerSample * sampleRate));
    WriteUInt16LE(out + 32, Saturate16(static_cast<uint32_t>(bytesPerSample) * channels));
    WriteUInt16LE(out + 34, Saturate16(static_cast<uint32_t>(bytesPerSample) * 8));
    std::memcpy(out + 36, "data", 4);
    WriteUInt32LE(out + 40, dataSize);
}
