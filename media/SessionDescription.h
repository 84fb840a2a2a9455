#pragma once
#include <cstdint>
#include <string>

// The SDP (RFC 4566) that answers an RTSP DESCRIBE for a guest viewer, and the body of a client
// stream's ANNOUNCE: the session part, then an audio section (track 1), then a video section
// (track 2). Plain functions; thread-safe.

// What one video section says.
struct SSDPVideoSection {
    int32_t iServerPort = 0;
    int32_t iPayloadType = 97;
    std::string strAddress;    // the conversation's address text ("c=IN IP4 ...")
    int32_t iBitRateKbps = 0;  // "b=AS:"
    int32_t iFrameRate = 0;
    int32_t iClockRate = 90000;
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iTrack = 2;
};

// What one audio section says.
struct SSDPAudioSection {
    int32_t iServerPort = 0;
    int32_t iPayloadType = 96;
    std::string strAddress;
    int32_t iBitRateKbps = 0;
    int32_t iSampleRate = 0;
    int32_t iChannels = 1;
    int32_t iTrack = 1;
};

namespace sdp {

// "v=0", origin, session name "QVX", connection, time, "a=range:npt=now-", "a=isma-compliance" and
// "a=control:*", each line ending CR LF.
std::string BuildSessionPart(const std::string& strAddress);

// The H.264 section from an AVC decoder configuration record (version 1; profile, compatibility and
// level in bytes 1 to 3; one SPS behind its 16-bit length at byte 6; the PPS count byte, a 16-bit
// length and the PPS). Appends to `pSDP`; false (nothing appended) when the record is shorter than it
// says or holds no SPS or PPS.
bool AppendH264Section(const SSDPVideoSection& section, const uint8_t* pRecord, uint32_t dwLength,
                       std::string* pSDP);

// The AAC (mpeg4-generic, AAC-hbr) section with the two bytes of the audio-specific configuration.
// False (nothing appended) when fewer than two bytes are given or the sample rate is not above 0.
bool AppendAACSection(const SSDPAudioSection& section, const uint8_t* pConfig, uint32_t dwLength,
                      std::string* pSDP);

// A G.711 / PCM section with a static payload type ("PCMU", "PCMA", "L16"). False for another type.
bool AppendPlainAudioSection(const SSDPAudioSection& section, std::string* pSDP);

}  // namespace sdp
