/*
 * Builds the onMetaData body that describes a stream to a player: general properties, audio and
 * video figures, one track entry per described medium and a session description. BuildRTMPMetadata
 * fills nested AMF objects from the info structure, inner ones first, because each is moved into
 * its parent once complete. For video it uses DescribeAVCRecord to turn the decoder configuration
 * record into the text forms known from SDP. The finished tree is encoded into a buffer of fixed
 * capacity, and the body is left empty if that fails.
 */
#include "media/RTMPMetadata.h"

#include <cstdio>

#include "foundation/Encodings.h"
#include "media/AMFValue.h"

namespace {

// Writes two upper-case digits per byte, high half first, so the byte 0x4D becomes "4D". A count
// of 0 gives an empty string without reading `p`.
std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 0x0F];
    }
    return text;
}

// Wraps the sample type in an object inside a one-element array, the shape `sampledescription` has
// in both track entries.
SAMFValue Described(const char* szType) {
    SAMFObject description;
    description.AddProperty("sampletype", SAMFValue::FromCString(szType));
    SAMFValueList list;
    list.Add(SAMFValue::FromObject(std::move(description)));
    return SAMFValue::FromStrictArray(std::move(list));
}

}  // namespace

// Reads the first SPS and the first PPS only. Each length is checked against the record before the
// bytes behind it are read, and the outputs are set only after all checks, so false leaves them as
// they were.
bool DescribeAVCRecord(const std::string& strRecord, std::string* pProfileLevelId,
                       std::string* pParameterSets) {
    // Record: version, profile, compatibility, level, length size, SPS count; SPS length (16-bit
    // big-endian) at byte 6 and the SPS from byte 8; then the PPS count, PPS length and the PPS.
    const auto* p = reinterpret_cast<const uint8_t*>(strRecord.data());
    const size_t n = strRecord.size();
    // Bytes 6 and 7 hold the SPS length and must exist before it can be read.
    if (n < 8) return false;
    const size_t sps = (size_t{p[6]} << 8) | p[7];
    // The 3 covers the PPS count and its two length bytes. An SPS of 20 bytes ends at byte 27, the
    // count is at 28, the length at 29 and 30, and the PPS starts at 31.
    if (8 + sps + 3 > n) return false;
    const size_t ppsAt = 8 + sps + 3;
    const size_t pps = (size_t{p[8 + sps + 1]} << 8) | p[8 + sps + 2];
    if (ppsAt + pps > n) return false;
    *pProfileLevelId = Hex(p + 1, 3);
    *pParameterSets = Base64EncodeToString(p + 8, sps) + "," + Base64EncodeToString(p + ppsAt, pps);
    return true;
}

bool BuildRTMPMetadata(const SRTMPMetadataInfo& info, RTMPBytes* pBody) {
    pBody->clear();
    SAMFObject data;
    data.AddProperty("title", SAMFValue::FromString(info.strTitle));
    data.AddProperty("creationdate", SAMFValue::FromString(info.strCreationDate));
    if (info.bAudio) {
        data.AddProperty("audiochannels", SAMFValue::FromInt(info.iAudioChannels));
        data.AddProperty("audiosamplerate", SAMFValue::FromInt(info.iAudioSampleRate));
        // Sound format 10 is AAC and is named by a string; other formats are given by their
        // number.
        data.AddProperty("audiocodecid", info.iAudioSoundFormat == 10
                                             ? SAMFValue::FromCString("mp4a")
                                             : SAMFValue::FromInt(info.iAudioSoundFormat));
        // The bit rate is given in whole kilobits per second, the rest dropped: 64500 becomes 64.
        data.AddProperty("audiodatarate", SAMFValue::FromInt(info.iAudioBitrate / 1000));
    }
    if (info.bVideo) {
        data.AddProperty("videodevice", SAMFValue::FromString(info.strVideoDevice));
        data.AddProperty("framerate", SAMFValue::FromInt(info.iFrameRate));
        data.AddProperty("videocodecid", SAMFValue::FromCString("avc1"));
        data.AddProperty("width", SAMFValue::FromInt(info.iWidth));
        data.AddProperty("height", SAMFValue::FromInt(info.iHeight));
        data.AddProperty("videodatarate", SAMFValue::FromInt(info.iVideoBitrate / 1000));
    }
    SAMFValueList tracks;
    // One buffer serves all formatted texts in turn. snprintf limits each to 299 characters and
    // the closing zero, so a longer one is cut, not written past the end.
    char text[300];
    // The track description is AAC's own; G.711 has none to give.
    if (info.bAudio && info.iAudioSoundFormat == 10) {
        SAMFObject audio;
        audio.AddProperty("timescale", SAMFValue::FromInt(info.iAudioSampleRate));
        audio.AddProperty("language", SAMFValue::FromCString("eng"));
        audio.AddProperty("sampledescription", Described("mpeg4-generic"));
        audio.AddProperty("type", SAMFValue::FromCString("audio"));
        const auto* config = reinterpret_cast<const uint8_t*>(info.strAACConfig.data());
        // Takes the first two configuration bytes, for example 0x12 0x10 as "1210". A shorter
        // configuration gives an empty string, so no byte past its end is read.
        audio.AddProperty("config",
                          SAMFValue::FromString(Hex(config, info.strAACConfig.size() >= 2 ? 2 : 0)));
        std::snprintf(text, sizeof(text),
                      "{AACFrame: codec:AAC, channels:%d, frequency:%d, samplesPerFrame:1024, objectType:LC}",
                      info.iAudioChannels, info.iAudioSampleRate);
        audio.AddProperty("description", SAMFValue::FromCString(text));
        tracks.Add(SAMFValue::FromObject(std::move(audio)));
    }
    if (info.bVideo) {
        std::string profile, sets;
        // The result is not needed: if the record is too short, both strings stay empty and the
        // track is still listed with empty properties.
        DescribeAVCRecord(info.strAVCRecord, &profile, &sets);
        SAMFObject video;
        video.AddProperty("language", SAMFValue::FromCString("eng"));
        video.AddProperty("sampledescription", Described("H264"));
        video.AddProperty("type", SAMFValue::FromCString("video"));
        video.AddProperty("profile-level-id", SAMFValue::FromString(profile));
        video.AddProperty("sprop-parameter-sets", SAMFValue::FromString(sets));
        std::snprintf(text, sizeof(text),
                      "{H264CodecConfigInfo: codec:H264, profile:High, level:3.1 frameSize:%dx%d, "
                      "displaySize:%dx%d}",
                      info.iWidth, info.iHeight, info.iWidth, info.iHeight);
        video.AddProperty("description", SAMFValue::FromCString(text));
        tracks.Add(SAMFValue::FromObject(std::move(video)));
    }
    // Added even without any track, in which case the array is empty.
    data.AddProperty("trackinfo", SAMFValue::FromStrictArray(std::move(tracks)));
    SAMFObject session;
    session.AddProperty("name", SAMFValue::FromCString("QVX"));
    // Follows the origin line of SDP, where the session id also serves as the session version.
    std::snprintf(text, sizeof(text), "- %u %u IN IP4 %s", info.dwSessionId, info.dwSessionId,
                  info.strAddress.c_str());
    session.AddProperty("origin", SAMFValue::FromCString(text));
    session.AddProperty("timing", SAMFValue::FromCString("0 0"));
    session.AddProperty("protocolversion", SAMFValue::FromCString("0"));
    session.AddProperty("isma-compliance", SAMFValue::FromCString("2,2.0,2"));
    SAMFObject attributes;
    attributes.AddProperty("range", SAMFValue::FromCString("npt=now-"));
    session.AddProperty("attributes", SAMFValue::FromObject(std::move(attributes)));
    data.AddProperty("rtpsessioninfo", SAMFValue::FromObject(std::move(session)));

    SAMFValueList values;
    // The event name has to come first, since the receiver tells by it what the object after it
    // means.
    values.Add(SAMFValue::FromCString("onMetaData"));
    values.Add(SAMFValue::FromObject(std::move(data)));
    pBody->assign(kRTMPMetadataBodyCapacity, 0);
    const int32_t n = values.Encode(pBody->data(), 0, kRTMPMetadataBodyCapacity);
    // The title, device name and parameter sets vary in length, so a body can outgrow the
    // capacity; the caller then gets false and no partial metadata.
    if (n < 0) {
        pBody->clear();
        return false;
    }
    pBody->resize(static_cast<size_t>(n));
    return true;
}
