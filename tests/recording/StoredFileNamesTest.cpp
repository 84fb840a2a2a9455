/*
 * Pins down by tables which file names count as the server's own and which device id is read out
 * of them. The first test sends each name through one of five classifiers, the second covers
 * diagnostic files, and the third covers IsOwnStoredFileName, which takes a whole path and decides
 * on its last component. The rows sit close to the limits of each rule, so a small change in a
 * length, a prefix or a separator shows up as a named failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/Utf8.h"
#include "recording/StoredFileNames.h"

namespace {

std::string Narrow(const std::u16string& text) {
    return WideToUTF8(text);
}

}  // namespace

TEST(StoredFileNamesTest, ClassifiersRecogniseTheServersOwnNamesAndTheirDeviceIds) {
    enum EClassifier { kLocations, kEvents, kDebug, kTransfers, kImage };
    struct Case {
        EClassifier classifier;
        const char16_t* name;
        bool matches;
        // Expected to be 0 for a matching name that carries no number where the id is looked for.
        int32_t deviceId;  // checked when the name matches
    };
    // The id is read digit by digit up to the first other character: "DeviceEvents_7x.txt" gives
    // 7, and "DeviceLocations_.txt", with no digit at all, gives 0 and still matches.
    const Case cases[] = {
        {kLocations, u"LocationsLog_2024_01_05.txt", true, 0},
        {kLocations, u"ServerLocations.txt", true, 0},
        {kLocations, u"DeviceLocations_42.txt", true, 42},
        {kLocations, u"DeviceLocations_.txt", true, 0},
        {kLocations, u"locationslog_2024.txt", false, 0},  // case-sensitive
        {kEvents, u"EventsLog_2024_01_05.txt", true, 0},
        {kEvents, u"ServerEvents", true, 0},
        {kEvents, u"DeviceEvents_7x.txt", true, 7},
        {kEvents, u"Events_7.txt", false, 0},
        {kDebug, u"DebugLog_1.txt", true, 0},
        {kDebug, u"ServerLog.txt", true, 0},
        {kDebug, u"DeviceLog_315.log", true, 315},
        {kDebug, u"Exception_2024.dmp", true, 0},
        {kDebug, u"Device_Log_3.txt", false, 0},
        {kTransfers, u"transfers_list_12.txt", true, 12},
        {kTransfers, u"transfers_list_.txt", true, 0},
        {kTransfers, u"Transfers_list_12.txt", false, 0},
        {kImage, u"StillImage_20240105_3.jpg", true, 3},  // the number at position 20
        {kImage, u"StillImage_short.jpg", true, 0},       // 20 characters: matched by "Image_" inside
        {kImage, u"Cam_Motion_17_2024.jpg", true, 17},
        {kImage, u"Front_Image_9.png", true, 9},
        {kImage, u"Motion_Image_5.jpg", true, 0},  // "Motion_" first: "Image_5" is no number
        {kImage, u"24_01_05_8.jpg", true, 8},
        {kImage, u"24_01_05_8_extra.jpg", false, 0},  // letters in the stem
        {kImage, u"240_1_05_8.jpg", false, 0},        // first '_' not at position 2
        {kImage, u"24_01_05.jpg", false, 0},          // only two '_'
        {kImage, u"holiday.jpg", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        // Starts at -1, which no row expects, so a classifier that matches without writing the id
        // fails the rows that expect 0.
        int32_t deviceId = -1;
        bool matches = false;
        switch (c.classifier) {
            case kLocations:
                matches = ClassifyLocationsLogName(c.name, &deviceId);
                break;
            case kEvents:
                matches = ClassifyEventsLogName(c.name, &deviceId);
                break;
            case kDebug:
                matches = ClassifyDebugLogName(c.name, &deviceId);
                break;
            case kTransfers:
                matches = ClassifyTransfersListName(c.name, &deviceId);
                break;
            case kImage:
                matches = ClassifyImageName(c.name, &deviceId);
                break;
        }
        EXPECT_EQ(matches, c.matches);
        // For a name that does not match, the id is left unchecked, so callers should not rely on
        // its value then.
        if (c.matches) {
            EXPECT_EQ(deviceId, c.deviceId);
        }
    }
}

TEST(StoredFileNamesTest, DiagnosticFileNames) {
    struct Case {
        const char16_t* name;
        bool matches;
    };
    // Length and content are both tested: "20240105120000.bin" has 14 digits and 18 characters in
    // all, while "2024010512000x.bin" has the same length but fails on its letter. "dmlog_1.dml"
    // passes with 11 characters, one more than the refused "dmlog_.dml".
    const Case cases[] = {
        {u"DIAG_modem.log", true},      {u"DIAG1.log", false},  // 9 characters: too short
        {u"DIAG_modem.txt", false},     {u"20240105120000.bin", true},
        {u"2024010512000.bin", false},  // 17 characters
        {u"2024010512000x.bin", false}, {u"dmlog_1.dml", true},
        {u"dmlog_.dml", false},  // 10 characters
        {u"DMLOG_12.dml", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDiagnosticFileName(c.name), c.matches) << Narrow(c.name);
}

TEST(StoredFileNamesTest, OwnStoredFileNamesAreRecordingsAndLogsButNotImagesOrForeignFiles) {
    struct Case {
        const char16_t* path;
        bool own;
    };
    // A recording name needs a non-empty base and a known extension at the very end, so
    // ".mif.partial" is refused. Images are refused here although ClassifyImageName accepts them,
    // so the two answers must not be merged.
    const Case cases[] = {
        {u"/rec/2024/01 January/05/20240105_103000_12.mif", true},  // a recording's index file
        {u"/rec/2024/01 January/05/20240105_103000_12.mif.partial", false},
        {u"/rec/2024/01 January/05/20240105_103000_12.flv", true},
        {u"C:\\rec\\20240105_103000_12.mfd", true},  // either separator
        {u"/rec/2024/EventsLog_2024_01_05.txt", true},
        {u"/rec/DeviceLocations_4.txt", true},
        {u"/rec/transfers_list_12.txt", true},
        {u"/rec/DIAG_modem.log", true},
        {u"/rec/StillImage_2024010512_33.jpg", false},  // images are kept
        {u"/rec/holiday.jpg", false},                   // a photo copied in
        {u"/rec/20240105_103000_12", false},            // no extension
        {u"/rec.d/20240105", false},                    // the dot is in a directory
        {u"/rec/.flv", false},                          // empty base name
        {u"12.flv", true},
        {u"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsOwnStoredFileName(c.path), c.own) << Narrow(c.path);
}
