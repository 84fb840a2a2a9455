/*
 * Pins down how a recorder configuration turns into XML text, how such text is merged back into an
 * existing object, and how storage paths are derived from it. The golden tests compare whole
 * messages, so element order, spelling and escaping are part of the contract. Reading leaves
 * absent or unrecognised values as they were, which makes the object's prior state part of the
 * expected result. The path tests start from the root for a purpose, add a device folder and then
 * the date, and finally create those folders in a scratch directory.
 */
#include "records/MediaRecorderConfiguration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/Utf8.h"
#include "foundation/XMLNamespace.h"
#include "tests/records/RecordText.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/XmlLintCheck.h"

namespace {

// The qvx prefix is bound on the outer message, so the record inside can use it without a
// declaration of its own.
constexpr char kMessageOpen[] = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">";
constexpr char kMessageClose[] = "</qvx:Message>";

using record_text::ReadRecord;
using record_text::WriteRecord;

// A record element with the given inner text, inside a message.
std::string Message(const std::string& recordAttributes, const std::string& inner) {
    return std::string(kMessageOpen) + "<qvx:MediaRecorderConfig" + recordAttributes + ">" + inner +
           "</qvx:MediaRecorderConfig>" + kMessageClose;
}

TEST(MediaRecorderConfigurationTest, DefaultsAreWrittenAsGoldenText) {
    CMediaRecorderConfiguration config;
    EXPECT_EQ(config.GetType(), 8);
    const uint8_t* sentinel = nullptr;
    const uint8_t** out = &sentinel;
    EXPECT_EQ(config.GetBinaryData(out), 0);
    EXPECT_EQ(out, &sentinel);

    const std::string text = WriteRecord(config);
    // An empty root directory becomes a self-closed element, while the Downloads attribute is
    // written even when empty. Formats and the remote type are written as names, not numbers, and
    // booleans as True or False. A changed default shows up here as a text difference.
    EXPECT_EQ(text, Message(" qvx:SeparateDeviceFolders=\"False\"",
                            "<qvx:RootDirectory/>"
                            "<qvx:FileSizeSplitThreshold>0</qvx:FileSizeSplitThreshold>"
                            "<qvx:FileTimeSplitThreshold>0</qvx:FileTimeSplitThreshold>"
                            "<qvx:BufferSize>0</qvx:BufferSize>"
                            "<qvx:EnableFileSystemOptimizations>False</qvx:EnableFileSystemOptimizations>"
                            "<qvx:VerifyWrites>False</qvx:VerifyWrites>"
                            "<qvx:RecordIfMotionDetected>True</qvx:RecordIfMotionDetected>"
                            "<qvx:DeleteOldFiles>True</qvx:DeleteOldFiles>"
                            "<qvx:SignFiles>False</qvx:SignFiles>"
                            "<qvx:RecordLocations>True</qvx:RecordLocations>"
                            "<qvx:RecordEvents>True</qvx:RecordEvents>"
                            "<qvx:RecordVideoOnAlarm>False</qvx:RecordVideoOnAlarm>"
                            "<qvx:RecordAudioOnAlarm>False</qvx:RecordAudioOnAlarm>"
                            "<qvx:RecordingEventTime>60</qvx:RecordingEventTime>"
                            "<qvx:UseNamesInFiles>False</qvx:UseNamesInFiles>"
                            "<qvx:RecordMediaTraffic>False</qvx:RecordMediaTraffic>"
                            "<qvx:AudioFileFormat>Raw</qvx:AudioFileFormat>"
                            "<qvx:VideoFileFormat>Raw</qvx:VideoFileFormat>"
                            "<qvx:AudioVideoFileFormat>FLV</qvx:AudioVideoFileFormat>"
                            "<qvx:Encryption qvx:Enable=\"False\"/>"
                            "<qvx:RemoteFileSystem><qvx:RemoteFileSystemType>None</qvx:RemoteFileSystemType>"
                            "</qvx:RemoteFileSystem>"
                            "<qvx:Downloads qvx:RootDirectory=\"\" qvx:SeparateDeviceFolders=\"False\"/>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;
}

// Gives every field of the default text a different value, for example 45 for RecordingEventTime
// instead of 60, so that a field missed by the writer or the reader cannot pass by matching its
// default. A new field needs a non-default value here as well.
CMediaRecorderConfiguration FullConfiguration() {
    CMediaRecorderConfiguration config;
    config.RootDirectory = u"/var/rec";
    config.DownloadsRootDirectory = u"/var/down & up";
    config.FileSizeSplitThreshold = 5'000'000'000;
    config.RecordingEventTime = 45;
    config.BufferSize = 65536;
    config.FileTimeSplitThreshold = 3600;
    config.EnableFileSystemOptimizations = true;
    config.VerifyWrites = true;
    config.RecordIfMotionDetected = false;
    config.DeleteOldFiles = false;
    config.SignFiles = true;
    config.RecordLocations = false;
    config.RecordVideoOnAlarm = true;
    config.RecordAudioOnAlarm = true;
    config.RecordEvents = false;
    config.UseNamesInFiles = true;
    config.RecordMediaTraffic = true;
    config.SeparateDeviceFolders = true;
    config.DownloadsSeparateDeviceFolders = true;
    config.AudioFileFormat = 5;
    config.VideoFileFormat = 3;
    config.AudioVideoFileFormat = 4;
    // A type other than 0 is needed for the address, user name and password to survive the round
    // trip; 1 is written as SMB. Encryption.Enable plays the same part for the key, which is read
    // only while that flag is true.
    config.RemoteFileSystem.Type = 1;
    config.RemoteFileSystem.Address = u"//nas/share";
    config.RemoteFileSystem.UserName = u"rec";
    // The angle brackets here, the ampersand in the downloads path and the quote in the key
    // exercise escaping in both element text and attributes.
    config.RemoteFileSystem.Password = u"<pw>";
    config.Encryption.Enable = true;
    config.Encryption.Key = u"k\"ey";
    return config;
}

TEST(MediaRecorderConfigurationTest, EveryFieldSurvivesARoundTrip) {
    CMediaRecorderConfiguration config = FullConfiguration();
    const std::string text = WriteRecord(config);
    // Comparing with fixed text first matters because a round trip alone would still succeed if
    // writer and reader shared the same mistake, such as two swapped element names.
    EXPECT_EQ(text, Message(" qvx:SeparateDeviceFolders=\"True\"",
                            "<qvx:RootDirectory>/var/rec</qvx:RootDirectory>"
                            "<qvx:FileSizeSplitThreshold>5000000000</qvx:FileSizeSplitThreshold>"
                            "<qvx:FileTimeSplitThreshold>3600</qvx:FileTimeSplitThreshold>"
                            "<qvx:BufferSize>65536</qvx:BufferSize>"
                            "<qvx:EnableFileSystemOptimizations>True</qvx:EnableFileSystemOptimizations>"
                            "<qvx:VerifyWrites>True</qvx:VerifyWrites>"
                            "<qvx:RecordIfMotionDetected>False</qvx:RecordIfMotionDetected>"
                            "<qvx:DeleteOldFiles>False</qvx:DeleteOldFiles>"
                            "<qvx:SignFiles>True</qvx:SignFiles>"
                            "<qvx:RecordLocations>False</qvx:RecordLocations>"
                            "<qvx:RecordEvents>False</qvx:RecordEvents>"
                            "<qvx:RecordVideoOnAlarm>True</qvx:RecordVideoOnAlarm>"
                            "<qvx:RecordAudioOnAlarm>True</qvx:RecordAudioOnAlarm>"
                            "<qvx:RecordingEventTime>45</qvx:RecordingEventTime>"
                            "<qvx:UseNamesInFiles>True</qvx:UseNamesInFiles>"
                            "<qvx:RecordMediaTraffic>True</qvx:RecordMediaTraffic>"
                            "<qvx:AudioFileFormat>WAV</qvx:AudioFileFormat>"
                            "<qvx:VideoFileFormat>AVI</qvx:VideoFileFormat>"
                            "<qvx:AudioVideoFileFormat>MP4</qvx:AudioVideoFileFormat>"
                            "<qvx:Encryption qvx:Enable=\"True\" qvx:Key=\"k&quot;ey\"/>"
                            "<qvx:RemoteFileSystem><qvx:RemoteFileSystemType>SMB</qvx:RemoteFileSystemType>"
                            "<qvx:Address>//nas/share</qvx:Address><qvx:UserName>rec</qvx:UserName>"
                            "<qvx:Password>&lt;pw&gt;</qvx:Password></qvx:RemoteFileSystem>"
                            "<qvx:Downloads qvx:RootDirectory=\"/var/down &amp; up\" "
                            "qvx:SeparateDeviceFolders=\"True\"/>"));
    std::string diagnostics;
    EXPECT_TRUE(XmlLintAccepts(text, &diagnostics)) << diagnostics;

    // Starts from defaults, so the non-default values found afterwards came from the text. Writing
    // it again compares all written fields at once: a RecordingEventTime that was not read would
    // give 60 where the text has 45.
    CMediaRecorderConfiguration back;
    ASSERT_TRUE(ReadRecord(text, back));
    EXPECT_EQ(WriteRecord(back), text);
}

TEST(MediaRecorderConfigurationTest, ReadingAnEmptyElementKeepsEveryField) {
    // Begins with non-default values, because with defaults a reader that reset the object would
    // go unnoticed.
    CMediaRecorderConfiguration config = FullConfiguration();
    const std::string before = WriteRecord(config);
    ASSERT_TRUE(ReadRecord(Message("", ""), config));
    EXPECT_EQ(WriteRecord(config), before);
}

TEST(MediaRecorderConfigurationTest, KeyAndRemoteDetailsAreReadOnlyWhenEnabled) {
    struct Case {
        const char* inner;
        bool enable;
        const char16_t* key;
        int32_t type;
        const char16_t* address;
    };
    // Type numbers follow the names: None is 0 and NFS is 2. Type names match by exact case, so
    // nfs is unknown, whereas the boolean is accepted as true although the writer produces True.
    const Case cases[] = {
        // No "qvx:Encryption": Enable stays false and the key is not looked at.
        {"<qvx:RemoteFileSystem/>", false, u"", 0, u""},
        // Enable "False" with a key: the key is not read.
        {"<qvx:Encryption qvx:Enable=\"False\" qvx:Key=\"x\"/>", false, u"", 0, u""},
        {"<qvx:Encryption qvx:Enable=\"true\" qvx:Key=\"x\"/>", true, u"x", 0, u""},
        // Type "None" with an address: the address is not read.
        {"<qvx:RemoteFileSystem><qvx:RemoteFileSystemType>None</qvx:RemoteFileSystemType>"
         "<qvx:Address>a</qvx:Address></qvx:RemoteFileSystem>",
         false, u"", 0, u""},
        {"<qvx:RemoteFileSystem><qvx:RemoteFileSystemType>NFS</qvx:RemoteFileSystemType>"
         "<qvx:Address>a</qvx:Address></qvx:RemoteFileSystem>",
         false, u"", 2, u"a"},
        // An unknown type name keeps the type (0), so nothing further is read.
        {"<qvx:RemoteFileSystem><qvx:RemoteFileSystemType>nfs</qvx:RemoteFileSystemType>"
         "<qvx:Address>a</qvx:Address></qvx:RemoteFileSystem>",
         false, u"", 0, u""},
    };
    for (const Case& c : cases) {
        // A new object per row starts with Enable false, type 0 and empty strings, so an empty key
        // or address afterwards means that it was not taken from the text.
        CMediaRecorderConfiguration config;
        // Reading succeeds even for the unknown type name. This path is lenient where
        // ParseMediaRecorderConfigurationText refuses the whole text, as it does for the type FTP.
        ASSERT_TRUE(ReadRecord(Message("", c.inner), config)) << c.inner;
        EXPECT_EQ(config.Encryption.Enable, c.enable) << c.inner;
        EXPECT_EQ(config.Encryption.Key, c.key) << c.inner;
        EXPECT_EQ(config.RemoteFileSystem.Type, c.type) << c.inner;
        EXPECT_EQ(config.RemoteFileSystem.Address, c.address) << c.inner;
    }
}

TEST(MediaRecorderConfigurationTest, TypeNoneWritesNoRemoteDetails) {
    CMediaRecorderConfiguration config;
    config.RemoteFileSystem.Address = u"host";
    config.RemoteFileSystem.UserName = u"user";
    config.RemoteFileSystem.Password = u"password";
    const std::string text = WriteRecord(config);
    // The closing tag directly after the type shows that no address, user name or password element
    // comes between, although all three are set in the object.
    EXPECT_NE(text.find("<qvx:RemoteFileSystem><qvx:RemoteFileSystemType>None</qvx:RemoteFileSystemType>"
                        "</qvx:RemoteFileSystem>"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("host"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
}

TEST(MediaRecorderConfigurationTest, UnknownFormatNamesKeepTheFormats) {
    CMediaRecorderConfiguration config;
    // The name wav fails on letter case and MKV is not a known name, so both are skipped without
    // failing the read and the default 1, Raw, stays. Any is a known name for the combined format
    // and replaces the default 2 with 0.
    ASSERT_TRUE(ReadRecord(Message("",
                                   "<qvx:AudioFileFormat>wav</qvx:AudioFileFormat>"
                                   "<qvx:VideoFileFormat>MKV</qvx:VideoFileFormat>"
                                   "<qvx:AudioVideoFileFormat>Any</qvx:AudioVideoFileFormat>"),
                           config));
    EXPECT_EQ(config.AudioFileFormat, 1);
    EXPECT_EQ(config.VideoFileFormat, 1);
    EXPECT_EQ(config.AudioVideoFileFormat, 0);
}

TEST(MediaRecorderConfigurationTest, RootDirectoryForPurpose) {
    struct Case {
        const char16_t* root;
        const char16_t* downloads;
        int32_t purpose;
        const char16_t* expected;
        bool separate;
    };
    // Of the three purposes here, only downloads looks at the downloads root, and an empty one
    // falls back to the recording root. The last column does not depend on the purpose: it
    // compares the two paths as text, so /r and /r/ count as different although they name the same
    // directory.
    const Case cases[] = {
        {u"/r", u"/d", kStoragePurposeDownloads, u"/d", true},
        {u"/r", u"", kStoragePurposeDownloads, u"/r", false},
        {u"/r", u"/d", kStoragePurposeSoftwareUpdate, u"/r", true},
        {u"/r", u"/d", kStoragePurposeRecording, u"/r", true},
        {u"/r", u"/r", kStoragePurposeDownloads, u"/r", false},
        {u"/r", u"/r/", kStoragePurposeDownloads, u"/r/", true},
    };
    for (const Case& c : cases) {
        CMediaRecorderConfiguration config;
        config.RootDirectory = c.root;
        config.DownloadsRootDirectory = c.downloads;
        EXPECT_EQ(config.GetRootDirectoryForPurpose(c.purpose), c.expected);
        EXPECT_EQ(config.HasSeparateDownloadsDirectory(), c.separate);
    }
}

TEST(MediaRecorderConfigurationTest, DeviceFolderNames) {
    // The trailing slash lets the date part follow directly. 2147483647 is the largest signed
    // 32-bit number, and numbers of zero or below yield an empty name, so they add no folder
    // level.
    EXPECT_EQ(CMediaRecorderConfiguration::GetDeviceFolderName(12), u"Device 12/");
    EXPECT_EQ(CMediaRecorderConfiguration::GetDeviceFolderName(2147483647), u"Device 2147483647/");
    EXPECT_EQ(CMediaRecorderConfiguration::GetDeviceFolderName(0), u"");
    EXPECT_EQ(CMediaRecorderConfiguration::GetDeviceFolderName(-3), u"");
}

TEST(MediaRecorderConfigurationTest, DeviceSubfolderFollowsThePurposeFlag) {
    CMediaRecorderConfiguration config;
    config.SeparateDeviceFolders = true;
    config.DownloadsSeparateDeviceFolders = false;
    // The old content shows that the recording purpose replaces the string rather than appending
    // to it: old/ becomes Device 4/.
    std::u16string subfolder = u"old/";
    config.GetDeviceSubfolder(4, kStoragePurposeRecording, subfolder);
    EXPECT_EQ(subfolder, u"Device 4/");
    config.GetDeviceSubfolder(4, kStoragePurposeDownloads, subfolder);
    EXPECT_EQ(subfolder, u"");
    // Software updates follow neither flag; the caller's own subfolder passes through unchanged.
    subfolder = u"kept/";
    config.GetDeviceSubfolder(4, kStoragePurposeSoftwareUpdate, subfolder);
    EXPECT_EQ(subfolder, u"kept/");
}

TEST(MediaRecorderConfigurationTest, RecordingFolderForTime) {
    struct Case {
        const char16_t* root;
        bool separate;
        int32_t purpose;
        int32_t device;
        SDateTime date;
        const char16_t* subfolderBefore;
        bool result;
        const char16_t* path;
        const char16_t* subfolderAfter;
    };
    // The path is the root, a slash if the root lacks one, the device or caller subfolder, then
    // year, month with its English name, and day. So /rec/ with device 12 on 5 March 2024 gives
    // /rec/Device 12/2024/03 March/05, with month and day padded to two digits. Month 13 is still
    // accepted and named Undefined. An empty root fails with the subfolder untouched, so x
    // remains, while path comes back empty.
    const Case cases[] = {
        {u"/rec", false, kStoragePurposeRecording, 7, {2024, 12, 31, 0, 0, 0}, u"", true,
         u"/rec/2024/12 December/31", u"2024/12 December/31"},
        {u"/rec/", true, kStoragePurposeRecording, 12, {2024, 3, 5, 10, 0, 0}, u"", true,
         u"/rec/Device 12/2024/03 March/05", u"Device 12/2024/03 March/05"},
        {u"/rec", true, kStoragePurposeSoftwareUpdate, 12, {2024, 3, 5, 0, 0, 0}, u"caller/", true,
         u"/rec/caller/2024/03 March/05", u"caller/2024/03 March/05"},
        {u"/rec", false, kStoragePurposeRecording, 1, {2024, 13, 1, 0, 0, 0}, u"", true,
         u"/rec/2024/13 Undefined/01", u"2024/13 Undefined/01"},
        {u"", false, kStoragePurposeRecording, 1, {2024, 1, 1, 0, 0, 0}, u"x", false, u"", u"x"},
        // A year too long for the date text is refused rather than cut.
        {u"/rec", false, kStoragePurposeRecording, 1, {-2147483647 - 1, -2147483647 - 1, -2147483647 - 1, 0, 0, 0},
         u"", false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        CMediaRecorderConfiguration config;
        config.RootDirectory = c.root;
        config.SeparateDeviceFolders = c.separate;
        std::u16string subfolder = c.subfolderBefore;
        // Preset content proves that path is overwritten, even by the empty root case, which must
        // hand back an empty string.
        std::u16string path = u"junk";
        EXPECT_EQ(config.GetRecordingFolderForTime(c.purpose, c.date, c.device, subfolder, path), c.result)
            << WideToUTF8(std::u16string(c.root));
        // A null expectation leaves the output open: the refused year is checked by its result
        // alone.
        if (c.path != nullptr) {
            EXPECT_EQ(path, c.path);
        }
        if (c.subfolderAfter != nullptr) {
            EXPECT_EQ(subfolder, c.subfolderAfter);
        }
    }
}

TEST(MediaRecorderConfigurationTest, DownloadsFolderUsesItsOwnRootAndFlag) {
    CMediaRecorderConfiguration config;
    config.RootDirectory = u"/rec";
    config.DownloadsRootDirectory = u"/down";
    // SeparateDeviceFolders keeps its default of false, so the Device 3 level can come only from
    // the downloads flag.
    config.DownloadsSeparateDeviceFolders = true;
    std::u16string subfolder;
    std::u16string path;
    ASSERT_TRUE(config.GetRecordingFolderForTime(kStoragePurposeDownloads, SDateTime(2025, 1, 9, 0, 0, 0), 3,
                                                 subfolder, path));
    EXPECT_EQ(path, u"/down/Device 3/2025/01 January/09");
}

TEST(MediaRecorderConfigurationTest, CreateRecordingFolderMakesEveryLevel) {
    ScratchDirectory scratch;
    CMediaRecorderConfiguration config;
    config.RootDirectory = scratch.FileW("recordings");
    config.SeparateDeviceFolders = true;
    std::u16string subfolder;
    std::u16string path;
    // Both strings are reused by the later calls. The recording purpose with its flag on rebuilds
    // the subfolder, so the second call produces the same path instead of nesting one Device 12
    // folder inside another.
    ASSERT_TRUE(config.CreateRecordingFolderForTime(kStoragePurposeRecording, SDateTime(2024, 3, 5, 0, 0, 0), 12,
                                                    subfolder, path));
    EXPECT_TRUE(std::filesystem::is_directory(scratch.Path() / "recordings" / "Device 12" / "2024" / "03 March" / "05"));
    // Again: the folder exists, which is success.
    EXPECT_TRUE(config.CreateRecordingFolderForTime(kStoragePurposeRecording, SDateTime(2024, 3, 5, 0, 0, 0), 12,
                                                    subfolder, path));

    // A file in the way of one level fails the creation.
    ASSERT_TRUE(WriteBytesToFile(scratch.File("blocked"), "x"));
    // The root is now a regular file, so no directory can be created beneath it.
    config.RootDirectory = scratch.FileW("blocked");
    EXPECT_FALSE(config.CreateRecordingFolderForTime(kStoragePurposeRecording, SDateTime(2024, 3, 5, 0, 0, 0), 12,
                                                     subfolder, path));
    // An empty root yields no recording path, so there is nothing to create and the call reports
    // failure.
    config.RootDirectory.clear();
    EXPECT_FALSE(config.CreateRecordingFolderForTime(kStoragePurposeRecording, SDateTime(2024, 3, 5, 0, 0, 0), 12,
                                                     subfolder, path));
}

}  // namespace
