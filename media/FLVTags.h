#pragma once
#include <cstdint>
#include <vector>

// FLV tags as live viewers receive them (HTTP-FLV players, RTMP players, which take the same tag
// bodies as RTMP messages, and client streams). Big-endian throughout:
//
//   file header (13)  "FLV" 01 flags(1: 0x01 video, 0x04 audio) 00 00 00 09 | previous tag size 00 00 00 00
//   tag               type(1: 8 audio, 9 video) body size(3) timestamp ms(3, bits 0-23) extension(1, bits
//                     24-31) stream id(3, 0) | body | previous tag size = body size + 11 (4)
//   video body        frame type and codec (0x17 key frame, 0x27 inter frame) | AVC packet type (0 decoder
//                     configuration, 1 NAL units) | composition time (3) | NAL units, each after its
//                     4-byte length
//   audio body        0xAF (AAC, 44 kHz, 16 bit, stereo: the fixed form players expect) | AAC packet type
//                     (0 audio-specific configuration, 1 raw frame) | data
//                     or, for G.711 (8 kHz only), 0x72 A-law / 0x82 µ-law (| 0x01 stereo) | samples
//   HTTP chunk        "\r\n" (ends the previous chunk) "%X\r\n" | chunk data
//
// Pure functions; thread-safe.

constexpr uint8_t kFLVTagAudio = 8;
constexpr uint8_t kFLVTagVideo = 9;
constexpr int32_t kFLVFileHeaderLength = 13;
constexpr int32_t kFLVTagHeaderLength = 11;
constexpr int32_t kFLVPreviousTagSizeLength = 4;
constexpr int32_t kFLVVideoBodyHeaderLength = 5;  // before the first NAL length
constexpr int32_t kFLVAudioBodyHeaderLength = 2;
constexpr int32_t kADTSHeaderLength = 7;
constexpr uint32_t kFLVMaximumBodySize = 0xFFFFFF;  // 24-bit body size

using FLVBytes = std::vector<uint8_t>;

constexpr uint8_t kFLVAudioAAC = 0xAF;  // the first byte of every AAC audio body

// The first byte of the audio bodies of a device audio codec (compression number: 1 PCMA, 2 PCMU,
// 5 AAC) at `iSampleRate` Hz (0: not known) with `iChannels` channels: 0xAF for AAC; for G.711, which
// FLV states at 8 kHz only, sound format 7 (A-law) or 8 (µ-law), rate field 0, the 16-bit flag and the
// stereo bit. 0 for a codec or rate FLV cannot state.
uint8_t FLVAudioFormatByte(int32_t iCodec, int32_t iSampleRate, int32_t iChannels);

// The 13 bytes of the file header (previous tag size 0 included).
FLVBytes BuildFLVFileHeader(bool bVideo, bool bAudio);
// Appends tag header, body and previous tag size to `out`. False (nothing appended) for a body above
// 24 bits.
bool AppendFLVTag(FLVBytes& out, uint8_t bType, uint32_t dwTimestampMs, const uint8_t* pBody,
                  uint32_t dwLength);
// Appends an HTTP chunk size line "\r\n%X\r\n" for `dwLength` bytes.
void AppendHTTPChunkLine(FLVBytes& out, uint32_t dwLength);

// The video body of the AVC decoder configuration record `pRecord` (0x17 0x00 00 00 00 | record).
bool BuildFLVVideoConfigBody(const uint8_t* pRecord, uint32_t dwLength, FLVBytes* pBody);
// The audio body of the 2-byte AAC audio-specific configuration (0xAF 0x00 | configuration).
bool BuildFLVAudioConfigBody(const uint8_t* pConfig, uint32_t dwLength, FLVBytes* pBody);

// The video body of one whole H.264 frame in Annex B form (NAL units after 3- or 4-byte start codes).
// Every NAL unit of the frame becomes one length-prefixed unit, so frames of several units (parameter
// sets, SEI, slices) decode. False, `*pBody` empty, when the frame holds no NAL unit or is too large.
// `*pbHasIDR` (may be null) tells whether an IDR slice (type 5) is among the units.
bool BuildFLVVideoFrameBody(const uint8_t* pFrame, uint32_t dwLength, bool bKeyFrame, FLVBytes* pBody,
                            bool* pbHasIDR);
// The audio body of one whole AAC frame with its ADTS header: the raw frame, cut to the length the
// header states (a frame shorter than its header claims is refused: false).
bool BuildFLVAudioFrameBody(const uint8_t* pFrame, uint32_t dwLength, FLVBytes* pBody);
