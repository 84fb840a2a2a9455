// The recorder configuration file: read whole, or refused whole with a reason that names the fault.
#include <gtest/gtest.h>

#include <string>

#include "foundation/Utf8.h"
#include "records/MediaRecorderConfigurationFile.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// The body is pasted in unescaped, so each case supplies ready markup using the qvx prefix that
// the root binds. rootAttributes lands directly after the namespace declaration, so a non-empty
// value must begin with a space or the document is no longer well formed.
std::string Document(const std::string& body, const std::string& rootAttributes = "") {
    return "<?xml version=\"1.0\"?><qvx:MediaRecorderConfig xmlns:qvx=\"urn:quorvex:qvx\"" + rootAttributes + ">" +
           body + "</qvx:MediaRecorderConfig>";
}

TEST(MediaRecorderConfigurationFileTest, ReadsTheFieldsItGivesAndKeepsTheOthers) {
    CMediaRecorderConfiguration configuration;
    // 33 differs from the default of 60, so a parser that reset absent fields would be caught by
    // the last check.
    configuration.RecordingEventTime = 33;
    std::string reason;
    // Booleans are given here as TRUE, true and false, so the parser has to take both upper and
    // lower case. SeparateDeviceFolders appears twice, on the root and on qvx:Downloads, and each
    // must land in its own field.
    ASSERT_TRUE(ParseMediaRecorderConfigurationText(
        Document("<qvx:SignFiles>TRUE</qvx:SignFiles><qvx:AudioVideoFileFormat>MP4</qvx:AudioVideoFileFormat>"
                 "<qvx:VideoFileFormat>AVI</qvx:VideoFileFormat><qvx:AudioFileFormat>WAV</qvx:AudioFileFormat>"
                 "<qvx:FileSizeSplitThreshold>10000000000</qvx:FileSizeSplitThreshold>"
                 "<qvx:Encryption qvx:Enable=\"false\"/><qvx:Downloads qvx:SeparateDeviceFolders=\"true\"/>",
                 " qvx:SeparateDeviceFolders=\"true\""),
        &configuration, &reason))
        << reason;
    EXPECT_TRUE(configuration.SignFiles);
    // Format names are stored as numbers: MP4 becomes 4, AVI 3 and WAV 5.
    EXPECT_EQ(4, configuration.AudioVideoFileFormat);
    EXPECT_EQ(3, configuration.VideoFileFormat);
    EXPECT_EQ(5, configuration.AudioFileFormat);
    // 10000000000 is above 4294967295, so this fails if the value passes through 32 bits on the
    // way.
    EXPECT_EQ(10000000000LL, configuration.FileSizeSplitThreshold);
    EXPECT_TRUE(configuration.SeparateDeviceFolders);
    EXPECT_TRUE(configuration.DownloadsSeparateDeviceFolders);
    EXPECT_EQ(33, configuration.RecordingEventTime);  // not in the file: kept
}

TEST(MediaRecorderConfigurationFileTest, AnyFaultRefusesTheWholeFileAndNamesIt) {
    // Each row pairs a text with a fragment of the reason, so the wording around the fragment can
    // change freely. The BufferSize rows cover a trailing letter, a negative number and
    // 999999999999, which does not fit 32 bits. The last row exceeds the size limit with 70000
    // letters, since 64 KiB is 65536 bytes.
    const struct Case {
        std::string text;
        std::string reason;  // part of the reason given
    } cases[] = {
        {"<qvx:MediaRecorderConfig", "not an XML document"},
        {"<qvx:Other xmlns:qvx=\"urn:quorvex:qvx\"/>", "root element"},
        {Document("<qvx:AudioVideoFileFormat>MP5</qvx:AudioVideoFileFormat>"), "qvx:AudioVideoFileFormat"},
        {Document("<qvx:SignFiles>yes please</qvx:SignFiles>"), "qvx:SignFiles"},
        {Document("<qvx:BufferSize>12k</qvx:BufferSize>"), "qvx:BufferSize"},
        {Document("<qvx:BufferSize>-1</qvx:BufferSize>"), "qvx:BufferSize"},
        {Document("<qvx:BufferSize>999999999999</qvx:BufferSize>"), "qvx:BufferSize"},
        {Document("<qvx:RecordingEventTime></qvx:RecordingEventTime>"), "qvx:RecordingEventTime"},
        {Document("<qvx:FileSizeSplitThreshold>99999999999999999999</qvx:FileSizeSplitThreshold>"),
         "qvx:FileSizeSplitThreshold"},
        {Document("<qvx:SignFile>true</qvx:SignFile>"), "unknown element qvx:SignFile"},
        {Document("<qvx:SignFiles>true</qvx:SignFiles><qvx:SignFiles>false</qvx:SignFiles>"), "repeated element"},
        {Document("<qvx:Encryption qvx:Enable=\"maybe\"/>"), "qvx:Encryption"},
        {Document("<qvx:Encryption><qvx:Key>k</qvx:Key></qvx:Encryption>"), "unknown element qvx:Key"},
        {Document("<qvx:RemoteFileSystem><qvx:RemoteFileSystemType>FTP</qvx:RemoteFileSystemType>"
                  "</qvx:RemoteFileSystem>"),
         "qvx:RemoteFileSystem"},
        {Document("", " qvx:SeparateDeviceFolders=\"1\""), "qvx:SeparateDeviceFolders"},
        {Document("<qvx:RootDirectory>" + std::string(70000, 'a') + "</qvx:RootDirectory>"), "64 KiB"},
    };
    for (const Case& c : cases) {
        CMediaRecorderConfiguration configuration;
        std::string reason;
        EXPECT_FALSE(ParseMediaRecorderConfigurationText(c.text, &configuration, &reason)) << c.text.substr(0, 200);
        EXPECT_NE(std::string::npos, reason.find(c.reason)) << reason;
        // 2 is the default, written as FLV. The next check matters for the repeated SignFiles row:
        // its first element says true, so a parser that stored values as it went would leave
        // SignFiles set when the second one is refused.
        EXPECT_EQ(2, configuration.AudioVideoFileFormat);  // untouched
        EXPECT_FALSE(configuration.SignFiles);
    }
}

TEST(MediaRecorderConfigurationFileTest, FileThatIsMissingEmptyOrTooLargeIsRefused) {
    ScratchDirectory dir;
    CMediaRecorderConfiguration configuration;
    std::string reason;
    EXPECT_FALSE(LoadMediaRecorderConfigurationFile(UTF8ToWide(dir.File("none.xml")), &configuration, &reason));
    EXPECT_NE(std::string::npos, reason.find("cannot be read"));
    ASSERT_TRUE(WriteBytesToFile(dir.File("empty.xml"), ""));
    EXPECT_FALSE(LoadMediaRecorderConfigurationFile(UTF8ToWide(dir.File("empty.xml")), &configuration, &reason));
    // One byte over the limit. Spaces alone are not an XML document either, so the 64 KiB reason
    // proves that size is what gets reported.
    ASSERT_TRUE(WriteBytesToFile(dir.File("big.xml"), std::string(kMaxRecorderConfigurationFileBytes + 1, ' ')));
    EXPECT_FALSE(LoadMediaRecorderConfigurationFile(UTF8ToWide(dir.File("big.xml")), &configuration, &reason));
    EXPECT_NE(std::string::npos, reason.find("64 KiB"));
    ASSERT_TRUE(WriteBytesToFile(dir.File("good.xml"), Document("<qvx:SignFiles>true</qvx:SignFiles>")));
    EXPECT_TRUE(LoadMediaRecorderConfigurationFile(UTF8ToWide(dir.File("good.xml")), &configuration, &reason));
    EXPECT_TRUE(configuration.SignFiles);
}

}  // namespace
