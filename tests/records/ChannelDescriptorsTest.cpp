/*
 * Checks how audio and video channel descriptors become XML text and are read back from it. The
 * writing tests hand ToXML a root element through WriteMessage and compare the outcome with
 * literal text wrapped by Message, in places also running it past XmlLintAccepts. The reading
 * tests load text into a CXMLElement and pass the resulting root to FromXML, which looks for the
 * descriptor below that root and reports whether it was there.
 */
#include <gtest/gtest.h>

#include "records/ChannelDescriptors.h"
#include "tests/records/RecordText.h"
#include "tests/support/XmlLintCheck.h"

using record_text::Message;
using record_text::WriteMessage;

namespace {

TEST(ChannelDescriptorsTest, DefaultVideoDescriptorIsWrittenAsGoldenText) {
    // Nothing is set, so this pins the defaults as well as the layout: Index starts at -1, and the
    // empty name and the zero values still get their elements.
    const SVideoChannelInfo info;
    const std::string text = WriteMessage([&](CXMLElementRef root) { info.ToXML(root); });
    EXPECT_EQ(
        text,
        Message("<qvx:VideoChannel qvx:Index=\"-1\" qvx:Rotation=\"0\"><qvx:Name/>"
                "<qvx:Bitrate>0</qvx:Bitrate><qvx:CompressionAlgorithm>Undefined</qvx:CompressionAlgorithm>"
                "<qvx:ImageSize qvx:Height=\"0\" qvx:Width=\"0\"/><qvx:FrameRate>0</qvx:FrameRate>"
                "<qvx:Deinterlace>False</qvx:Deinterlace></qvx:VideoChannel>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

TEST(ChannelDescriptorsTest, AudioDescriptorIsWrittenInOrderAndReadsBack) {
    SAudioChannelInfo info;
    // The angle brackets must come out as entities and turn back into plain characters when read,
    // or the final comparison fails.
    info.Name = u"Mic <1>";
    info.CompressionAlgorithm = 2;
    info.Index = 1;
    info.Bitrate = 64000;
    info.SampleRate = 8000;
    info.NumberOfChannels = 1;
    info.ChannelSampleSize = 16;
    const std::string text = WriteMessage([&](CXMLElementRef root) { info.ToXML(root); });
    EXPECT_EQ(
        text,
        Message("<qvx:AudioChannel qvx:Index=\"1\"><qvx:Name>Mic &lt;1&gt;</qvx:Name>"
                "<qvx:Bitrate>64000</qvx:Bitrate><qvx:CompressionAlgorithm>PCMU</qvx:CompressionAlgorithm>"
                "<qvx:SampleRate>8000</qvx:SampleRate><qvx:NumberOfChannels>1</qvx:NumberOfChannels>"
                "<qvx:ChannelSampleSize>16</qvx:ChannelSampleSize></qvx:AudioChannel>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;

    CXMLElement document;
    SAudioChannelInfo back;
    ASSERT_TRUE(back.FromXML(document.LoadFromText(text)));
    EXPECT_EQ(back, info);
}

TEST(ChannelDescriptorsTest, VideoDescriptorReadsBackEqual) {
    SVideoChannelInfo info;
    info.Name = u"Gate";
    info.CompressionAlgorithm = 7;
    info.Index = 0;
    info.Bitrate = 512000;
    info.Width = 640;
    info.Height = 480;
    info.FrameRate = 25;
    info.Rotation = 90;
    info.Deinterlace = true;
    const std::string text = WriteMessage([&](CXMLElementRef root) { info.ToXML(root); });
    CXMLElement document;
    SVideoChannelInfo back;
    ASSERT_TRUE(back.FromXML(document.LoadFromText(text)));
    EXPECT_EQ(back, info);
}

TEST(ChannelDescriptorsTest, ReadingOnlySampleRateChangesOnlySampleRate) {
    SAudioChannelInfo info;
    info.Name = u"kept";
    info.CompressionAlgorithm = 5;
    info.Index = 3;
    info.Bitrate = 1;
    info.NumberOfChannels = 2;
    info.ChannelSampleSize = 8;
    // Copied before the read with one field changed, so equality shows that absent children and
    // the absent Index attribute leave earlier values alone.
    SAudioChannelInfo expected = info;
    expected.SampleRate = 44100;
    CXMLElement document;
    ASSERT_TRUE(info.FromXML(document.LoadFromText(
        Message("<qvx:AudioChannel><qvx:SampleRate>44100</qvx:SampleRate></qvx:AudioChannel>"))));
    EXPECT_EQ(info, expected);
}

TEST(ChannelDescriptorsTest, MissingDescriptorGivesFalseAndKeepsTheRecord) {
    SVideoChannelInfo info;
    info.Width = 7;
    CXMLElement document;
    // An audio element does not stand in for a video one, so nothing is found and Width stays 7.
    EXPECT_FALSE(info.FromXML(document.LoadFromText(Message("<qvx:AudioChannel/>"))));
    EXPECT_EQ(info.Width, 7);
    EXPECT_FALSE(info.FromXML(CXMLElementRef()));
}

TEST(ChannelDescriptorsTest, UnknownAlgorithmNameKeepsTheValueAndG711ReadsAsPcmu) {
    // Every case starts from 6, so an expected 6 means the name was not recognised and the old
    // value stayed. Matching is case-sensitive: PCMU gives 2, pcmu does not.
    struct Case {
        const char* name;
        int32_t expected;
    } const cases[] = {{"G711", 2}, {"PCMU", 2}, {"pcmu", 6}, {"MPEG2", 6}, {"", 6}};
    for (const Case& c : cases) {
        SVideoChannelInfo info;
        info.CompressionAlgorithm = 6;
        CXMLElement document;
        // The result is true even for an unknown name, because it tells that the descriptor was
        // found, not that each value was understood.
        ASSERT_TRUE(info.FromXML(
            document.LoadFromText(Message(std::string("<qvx:VideoChannel><qvx:CompressionAlgorithm>") +
                                          c.name + "</qvx:CompressionAlgorithm></qvx:VideoChannel>"))));
        EXPECT_EQ(info.CompressionAlgorithm, c.expected) << c.name;
    }
}

TEST(ChannelDescriptorsTest, AlgorithmWithoutNameWritesNoChild) {
    SAudioChannelInfo info;
    // Unlike the default, which is written as Undefined, 3 has no name, so the whole element is
    // left out.
    info.CompressionAlgorithm = 3;
    const std::string text = WriteMessage([&](CXMLElementRef root) { info.ToXML(root); });
    EXPECT_EQ(text.find("CompressionAlgorithm"), std::string::npos) << text;
}

TEST(ChannelDescriptorsTest, TheFirstOfTwoDescriptorsIsRead) {
    CXMLElement document;
    CXMLElementRef root = document.LoadFromText(
        Message("<qvx:VideoChannel qvx:Index=\"4\"/><qvx:VideoChannel qvx:Index=\"5\"/>"));
    SVideoChannelInfo info;
    ASSERT_TRUE(info.FromXML(root));
    // Index 4 comes from the first element; the second must not overwrite it with 5.
    EXPECT_EQ(info.Index, 4);
}

}  // namespace
