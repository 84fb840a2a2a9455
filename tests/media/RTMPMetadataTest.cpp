/*
 * Checks the onMetaData message by building it from a filled SRTMPMetadataInfo, decoding the bytes
 * again and looking the fields up in the result. One sample record and one sample description feed
 * the tests, and each test takes its own copy of the description to change. The AVC record is also
 * taken apart directly, because the video track's profile and parameter sets must match what that
 * gives.
 */
#include <gtest/gtest.h>

#include <string>

#include "media/AMFValue.h"
#include "media/RTMPMetadata.h"

namespace {

// A record with a 4-byte SPS (67 64 00 1F) and a 2-byte PPS (68 EE).
const std::string kRecord("\x01\x64\x00\x1F\xFF\xE1\x00\x04\x67\x64\x00\x1F\x01\x00\x02\x68\xEE", 17);

SRTMPMetadataInfo Both() {
    SRTMPMetadataInfo info;
    info.strTitle = "Camera device";
    info.strCreationDate = "2026-12-13 08:00:00";
    info.strAddress = "127.0.0.1";
    info.dwSessionId = 7;
    info.bAudio = true;
    info.iAudioChannels = 1;
    info.iAudioSampleRate = 44100;
    info.iAudioBitrate = 64000;
    // The length is passed explicitly because the bytes are binary. As an AAC configuration the
    // bits 00010 0100 0001 mean object type 2 (LC), frequency index 4 (44100) and one channel, in
    // agreement with the fields above.
    info.strAACConfig = std::string("\x12\x08", 2);
    info.bVideo = true;
    info.strVideoDevice = "Front";
    info.iFrameRate = 25;
    info.iWidth = 320;
    info.iHeight = 240;
    info.iVideoBitrate = 400000;
    info.strAVCRecord = kRecord;
    return info;
}

TEST(RTMPMetadataTest, AVCRecordGivesProfileLevelIdAndBase64ParameterSets) {
    std::string profile, sets;
    ASSERT_TRUE(DescribeAVCRecord(kRecord, &profile, &sets));
    EXPECT_EQ(profile, "64001F");
    // Each parameter set is encoded on its own and the two are joined by a comma: 67 64 00 1F
    // gives Z2QAHw== and 68 EE gives aO4=.
    EXPECT_EQ(sets, "Z2QAHw==,aO4=");
    // Each length that runs past the end is refused.
    for (size_t n : {0u, 7u, 11u, 14u, 16u})
        EXPECT_FALSE(DescribeAVCRecord(kRecord.substr(0, n), &profile, &sets)) << n;
}

TEST(RTMPMetadataTest, OnMetaDataCarriesTheFieldsInOrderWithAudioTrackFirst) {
    RTMPBytes body;
    ASSERT_TRUE(BuildRTMPMetadata(Both(), &body));
    SAMFValueList values;
    ASSERT_TRUE(DecodeAMFValues(body.data(), static_cast<int32_t>(body.size()), values));
    ASSERT_EQ(values.Size(), 2u);
    EXPECT_EQ(values[0].m_sString, "onMetaData");
    ASSERT_TRUE(values[1].m_pObject);
    const SAMFObject& data = *values[1].m_pObject;
    std::string names;
    // Joining the names checks presence and order in one comparison, which lookups by name could
    // not do.
    for (const auto& property : data.m_vProperties) names += property.m_sName + " ";
    EXPECT_EQ(names,
              "title creationdate audiochannels audiosamplerate audiocodecid audiodatarate videodevice "
              "framerate videocodecid width height videodatarate trackinfo rtpsessioninfo ");
    // Bitrates go in as bits per second and come out in thousands: 64000 becomes 64 and 400000
    // becomes 400.
    EXPECT_EQ(data.Find("audiodatarate")->m_dNumber, 64);
    EXPECT_EQ(data.Find("videodatarate")->m_dNumber, 400);
    const SAMFValue* tracks = data.Find("trackinfo");
    ASSERT_TRUE(tracks && tracks->m_pList);
    ASSERT_EQ(tracks->m_pList->Size(), 2u);
    const SAMFObject& audio = *(*tracks->m_pList)[0].m_pObject;
    EXPECT_EQ(audio.Find("type")->m_sString, "audio");
    EXPECT_EQ(audio.Find("config")->m_sString, "1208");
    EXPECT_EQ(audio.Find("description")->m_sString,
              "{AACFrame: codec:AAC, channels:1, frequency:44100, samplesPerFrame:1024, objectType:LC}");
    const SAMFObject& video = *(*tracks->m_pList)[1].m_pObject;
    EXPECT_EQ(video.Find("profile-level-id")->m_sString, "64001F");
    EXPECT_EQ(video.Find("sprop-parameter-sets")->m_sString, "Z2QAHw==,aO4=");
    // The session id 7 fills both number fields of the SDP-style origin, followed by the address.
    EXPECT_EQ(data.Find("rtpsessioninfo")->m_pObject->Find("origin")->m_sString, "- 7 7 IN IP4 127.0.0.1");
}

TEST(RTMPMetadataTest, AnAudioOnlyStreamHasNoVideoFieldsAndATooLongTitleIsRefused) {
    SRTMPMetadataInfo info = Both();
    // The width, record and other video fields stay filled, so the flag alone must keep them out.
    info.bVideo = false;
    RTMPBytes body;
    ASSERT_TRUE(BuildRTMPMetadata(info, &body));
    SAMFValueList values;
    ASSERT_TRUE(DecodeAMFValues(body.data(), static_cast<int32_t>(body.size()), values));
    EXPECT_EQ(values[1].m_pObject->Find("width"), nullptr);
    EXPECT_EQ(values[1].m_pObject->Find("trackinfo")->m_pList->Size(), 1u);
    // A title as long as the whole capacity leaves no room for the rest. The buffer still holds
    // the good body from above, so the refusal has to empty it.
    info.strTitle.assign(kRTMPMetadataBodyCapacity, 'x');
    EXPECT_FALSE(BuildRTMPMetadata(info, &body));
    EXPECT_TRUE(body.empty());
}

}  // namespace
