#pragma once
#include <cstdint>
#include <string>

#include "media/RTMPCommands.h"

// What an RTMP player is told about a device stream before its first media: the "onMetaData" data
// message. Pure function; thread-safe.

struct SRTMPMetadataInfo {
    std::string strTitle;         // the device's name, UTF-8
    std::string strCreationDate;  // the local date and time as text
    std::string strAddress;       // the conversation's address text, for the session origin
    uint32_t dwSessionId = 0;     // the conversation's id, for the session origin
    bool bAudio = false;
    int32_t iAudioChannels = 0;
    int32_t iAudioSampleRate = 0;
    int32_t iAudioBitrate = 0;  // bits per second
    std::string strAACConfig;   // the 2-byte audio-specific configuration (empty while unknown)
    int32_t iAudioSoundFormat = 10;  // FLV sound format: 10 AAC, 7 G.711 A-law, 8 G.711 µ-law
    bool bVideo = false;
    std::string strVideoDevice;  // the video channel's name, UTF-8
    int32_t iFrameRate = 0;
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iVideoBitrate = 0;  // bits per second
    std::string strAVCRecord;   // AVC decoder configuration record (empty while unknown)
};

constexpr int32_t kRTMPMetadataBodyCapacity = 1000;  // bytes; a larger body is not encoded

// Builds the body of "onMetaData": the name and one object with "title", "creationdate", the audio
// fields ("audiochannels", "audiosamplerate", "audiocodecid" "mp4a" for AAC or the FLV sound format
// number for G.711, "audiodatarate" in kbit/s), the
// video fields ("videodevice", "framerate", "videocodecid" "avc1", "width", "height",
// "videodatarate"), "trackinfo" (AAC audio first: timescale, language, sample description, type,
// config in upper-case hexadecimal, description; video: language, sample description, type,
// profile-level-id, sprop-parameter-sets, description) and "rtpsessioninfo". A track whose
// configuration is unknown leaves its configuration texts empty. False (body empty) when the values
// do not fit kRTMPMetadataBodyCapacity bytes.
bool BuildRTMPMetadata(const SRTMPMetadataInfo& info, RTMPBytes* pBody);

// The parts of an AVC decoder configuration record that SDP and metadata show: profile-level-id
// (bytes 1 to 3 as six upper-case hexadecimal digits) and "SPS,PPS" in Base64 (the first SPS and the
// first PPS). False when the record is too short for what its lengths say.
bool DescribeAVCRecord(const std::string& strRecord, std::string* pProfileLevelId,
                       std::string* pParameterSets);
