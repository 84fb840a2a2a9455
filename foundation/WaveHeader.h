#pragma once
#include <cstdint>

// The canonical 44-byte PCM WAVE file header, all numbers little-endian:
//   0 "RIFF" | 4 dataSize + 36 | 8 "WAVE" | 12 "fmt " | 16 16 | 20 1 (PCM) | 22 channels (16-bit)
//   24 sampleRate | 28 byte rate = channels × bytesPerSample × sampleRate
//   32 block align = bytesPerSample × channels (16-bit) | 34 bits per sample = bytesPerSample × 8 (16-bit)
//   36 "data" | 40 dataSize
constexpr int kWaveHeaderSize = 44;

// Writes the header into `out` (room for kWaveHeaderSize bytes). The 32-bit sizes saturate at
// 0xFFFFFFFF rather than wrap. Pure, reentrant.
void WriteWaveHeader(uint8_t* out, uint16_t channels, uint16_t bytesPerSample, uint32_t sampleRate, uint32_t dataSize);
