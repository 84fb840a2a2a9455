/*
 * Checks the tables that pair integer codes with UTF-16 names, and the lookups that go from code
 * to name, from name to code and from one code to its partner. Counts, ranges and sample rows are
 * literals here, so a row added to a table in kTables has to be matched in this test as well.
 * Failed lookups answer null or false and leave the output argument alone, which shows because the
 * tests preset it. The compression algorithms are tested apart, since two of their names share one
 * value and their rows carry media fields.
 */
#include "records/EnumNameTables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "records/CaptureDeviceEvent.h"
#include "records/DevicesSummaryMessage.h"

namespace {

// The row count is written by hand, so a lost row fails the size check even though the rows that
// remain still agree with each other.
struct TableCase {
    const char* label;
    std::span<const SEnumName> table;
    size_t rows;
};

// The compression algorithms do not fit this list: their value 2 is reached from two names, while
// every table here must have one name per value.
const TableCase kTables[] = {
    {"command types", g_CommandTypeNames, 115},
    {"access levels", g_AccessLevelNames, 9},
    {"media types", g_MediaTypeNames, 15},
    {"command permissions", g_CommandPermissionNames, 32},
    {"storage purposes", g_StoragePurposeNames, 4},
    {"machine roles", g_MachineRoleNames, 3},
    {"storage host types", g_StorageHostTypeNames, 4},
    {"file kinds", g_FileKindNames, 11},
    {"recording file formats", g_RecordingFileFormatNames, 6},
    {"transport protocols", g_TransportProtocolNames, 3},
    {"device event types", g_CaptureDeviceEventTypeNames, 85},
    {"signal states", g_SignalStateNames, 3},
    {"charging states", g_ChargingStateNames, 4},
};

TEST(EnumNameTablesTest, EveryValueWritesItsNameAndReadsBack) {
    for (const TableCase& c : kTables) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(c.table.size(), c.rows);
        std::set<int32_t> values;
        std::set<std::u16string> names;
        for (const SEnumName& row : c.table) {
            // This has to stop the test, because the name is used below to build a std::u16string,
            // which needs a non-null pointer.
            ASSERT_NE(row.Name, nullptr);
            EXPECT_TRUE(values.insert(row.Value).second) << "value " << row.Value << " twice";
            EXPECT_TRUE(names.insert(row.Name).second) << "a name twice at value " << row.Value;
            EXPECT_EQ(FindEnumName(c.table, row.Value), std::u16string_view(row.Name));
            // The odd start value exposes a lookup that returns true without storing a code.
            int32_t value = -12345;
            ASSERT_TRUE(FindEnumValue(c.table, row.Name, value));
            EXPECT_EQ(value, row.Value);
        }
    }
}

// Machine roles and device event types are left out because they do not start at 0: the three
// roles include Local with value 3, and the events begin at 1.
TEST(EnumNameTablesTest, SequentialTablesCoverTheirWholeRange) {
    // These tables hold one row per value from 0 upwards, in value order.
    const std::span<const SEnumName> sequential[] = {
        g_CommandTypeNames, g_AccessLevelNames, g_MediaTypeNames, g_CommandPermissionNames,
        g_StoragePurposeNames, g_StorageHostTypeNames, g_FileKindNames, g_RecordingFileFormatNames,
        g_TransportProtocolNames, g_SignalStateNames, g_ChargingStateNames};
    for (const auto& table : sequential) {
        for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].Value, static_cast<int32_t>(i));
    }
    // Row order is not promised for the events, so a sorted set supplies the smallest and largest
    // value. With 85 rows of distinct values, checked above, the ends 1 and 85 leave no room for a
    // gap.
    std::set<int32_t> events;
    for (const SEnumName& row : g_CaptureDeviceEventTypeNames) events.insert(row.Value);
    EXPECT_EQ(*events.begin(), 1);
    EXPECT_EQ(*events.rbegin(), 85);
}

TEST(EnumNameTablesTest, NamesMatchExactlyWithoutCaseFoldingOrTrimming) {
    struct Case {
        std::span<const SEnumName> table;
        const char16_t* name;
        bool found;
        int32_t value;
    };
    // The spelling "Spacial" belongs to the name that is matched; changing it in the table or in a
    // caller alone would make the name unknown.
    const Case cases[] = {
        {g_CommandTypeNames, u"Set camera preset name", true, 31},
        {g_CommandTypeNames, u"Set Camera Preset Name", false, 0},
        {g_CommandTypeNames, u"Set VMD Spacial Threshold", true, 88},
        {g_CommandTypeNames, u"Set Geo-fences", true, 105},
        {g_CommandTypeNames, u"Stop all streams", true, 114},
        {g_CommandTypeNames, u" Undefined", false, 0},
        {g_CommandTypeNames, u"Undefined ", false, 0},
        {g_CommandTypeNames, u"", false, 0},
        {g_AccessLevelNames, u"Location Aware", true, 4},
        {g_MediaTypeNames, u"ECG Stream", true, 9},
        {g_CommandPermissionNames, u"View File Transfers", true, 31},
        {g_MachineRoleNames, u"Local", true, 3},
        {g_FileKindNames, u"JPEG Image File", true, 6},
        {g_RecordingFileFormatNames, u"MP4", true, 4},
        {g_RecordingFileFormatNames, u"mp4", false, 0},
        {g_TransportProtocolNames, u"UDP", true, 2},
        {g_CaptureDeviceEventTypeNames, u"Audio to Video Channel Attachment", true, 10},
        {g_CaptureDeviceEventTypeNames, u"Serial port baud rate change", true, 55},
        {g_CaptureDeviceEventTypeNames, u"Global time support", true, 34},
        {g_CaptureDeviceEventTypeNames, u"Battery power too low", true, 22},
    };
    for (const Case& c : cases) {
        int32_t value = -7;
        EXPECT_EQ(FindEnumValue(c.table, c.name, value), c.found);
        EXPECT_EQ(value, c.found ? c.value : -7) << "unknown names leave the value alone";
    }
}

TEST(EnumNameTablesTest, NameWithEmbeddedNulDoesNotMatchItsPrefix) {
    int32_t value = -1;
    // The explicit length 7 counts five letters, the NUL and the x. Without it the constructor
    // would stop at the NUL and the string would be plain "Video".
    const std::u16string withNul(u"Video\0x", 7);
    EXPECT_FALSE(FindEnumValue(g_MediaTypeNames, withNul, value));
    EXPECT_EQ(value, -1);
}

// The values sit just outside each range: media types run from 0 to 14 and events from 1 to 85,
// while compression value 3 is a hole between 2 and 4.
TEST(EnumNameTablesTest, ValueWithoutRowHasNoName) {
    EXPECT_EQ(FindEnumName(g_MediaTypeNames, 15), nullptr);
    EXPECT_EQ(FindEnumName(g_MediaTypeNames, -1), nullptr);
    EXPECT_EQ(FindEnumName(g_CaptureDeviceEventTypeNames, 0), nullptr);
    EXPECT_EQ(FindEnumName(g_CaptureDeviceEventTypeNames, 86), nullptr);
    EXPECT_EQ(FindEnumName(g_CompressionAlgorithms, 3), nullptr);
}

TEST(EnumNameTablesTest, NullNameRowIsNeitherWrittenNorMatched) {
    // Looking up value 1 stops at the first row and gives its null name instead of moving on to
    // "One". Looking up the name "One" has to step over that same null row to reach the second.
    const SEnumName table[] = {{1, nullptr}, {1, u"One"}, {2, u"Two"}};
    EXPECT_EQ(FindEnumName(table, 1), nullptr) << "the first row of the value decides";
    int32_t value = 0;
    EXPECT_TRUE(FindEnumValue(table, u"One", value));
    EXPECT_EQ(value, 1);
}

TEST(EnumNameTablesTest, CompressionAlgorithmTwoWritesPcmuAndReadsBothNames) {
    EXPECT_EQ(FindEnumName(g_CompressionAlgorithms, 2), std::u16string_view(u"PCMU"));
    int32_t value = 0;
    ASSERT_TRUE(FindEnumValue(g_CompressionAlgorithms, u"G711", value));
    EXPECT_EQ(value, 2);
    value = 0;
    ASSERT_TRUE(FindEnumValue(g_CompressionAlgorithms, u"PCMU", value));
    EXPECT_EQ(value, 2);
    value = 0;
    EXPECT_FALSE(FindEnumValue(g_CompressionAlgorithms, u"pcmu", value));
    EXPECT_FALSE(FindEnumValue(g_CompressionAlgorithms, u"g711", value));
    EXPECT_EQ(value, 0);
}

TEST(EnumNameTablesTest, CompressionAlgorithmRowsCarryMediaKindAndPayloadType) {
    struct Case {
        int32_t value;
        const char16_t* name;
        int32_t mediaKind;
        int32_t payloadType;
    };
    // Undefined carries payload type -1 because 0 is a real one, that of PCMU.
    const Case cases[] = {{0, u"Undefined", 0, -1}, {1, u"PCMA", 2, 8},  {2, u"PCMU", 2, 0},
                          {4, u"PCM", 2, 10},       {5, u"AAC", 2, 96},  {6, u"JPEG", 1, 26},
                          {7, u"H264", 1, 97},      {8, u"VP8", 1, 98},  {9, u"VP9", 1, 99},
                          {10, u"HEVC", 1, 100}};
    for (const Case& c : cases) {
        const SCompressionAlgorithm* row = FindCompressionAlgorithm(c.value);
        ASSERT_NE(row, nullptr) << c.value;
        EXPECT_EQ(std::u16string_view(row->Name), c.name);
        EXPECT_EQ(row->MediaKind, c.mediaKind);
        EXPECT_EQ(row->RtpPayloadType, c.payloadType);
        int32_t value = -1;
        ASSERT_TRUE(FindEnumValue(g_CompressionAlgorithms, c.name, value));
        EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(FindCompressionAlgorithm(3), nullptr);
    EXPECT_EQ(FindCompressionAlgorithm(11), nullptr);
}

TEST(EnumNameTablesTest, CommandAccessLevelsCoverEveryTypeButUndefinedAndSendMediaHeaders) {
    std::set<int32_t> types;
    for (const SEnumPair& row : g_CommandAccessLevels) {
        // A lookup yields one level per command type, so a second row for the same type would be
        // ambiguous.
        EXPECT_TRUE(types.insert(row.First).second);
        EXPECT_GE(row.Second, 2);
        EXPECT_LE(row.Second, kAccessLevelAdministrative);
    }
    // The 115 command types are 0 to 114. Only 0 and 58 may lack a level, so a new command type
    // without a row in the level table goes unnoticed until this bound is raised.
    for (int32_t type = 0; type <= 114; ++type) {
        EXPECT_EQ(types.count(type), (type == 0 || type == 58) ? 0u : 1u) << type;
    }
    struct Case {
        int32_t type;
        int32_t level;
    };
    const Case cases[] = {{97, 2},  {53, 3},  {1, 5},   {43, 5},  {114, 5}, {12, 6},  {34, 6},
                          {109, 6}, {3, 7},   {106, 7}, {6, 8},   {54, 8},  {112, 8}, {104, 8}};
    for (const Case& c : cases) {
        int32_t level = -1;
        ASSERT_TRUE(FindPairSecond(g_CommandAccessLevels, c.type, level)) << c.type;
        EXPECT_EQ(level, c.level) << c.type;
    }
    int32_t level = -1;
    EXPECT_FALSE(FindPairSecond(g_CommandAccessLevels, 58, level));
    EXPECT_FALSE(FindPairSecond(g_CommandAccessLevels, 115, level));
    EXPECT_EQ(level, -1);
}

// Each case goes from host type name to code, across to the role code and its name, then back from
// the role to the same host code. The way back is unambiguous only while no role is paired with
// two host types. Host type 0 has no partner.
TEST(EnumNameTablesTest, StorageHostTypesPairWithMachineRolesBothWays) {
    struct Case {
        const char16_t* hostType;
        const char16_t* role;
    };
    const Case cases[] = {{u"Device", u"Device"}, {u"Node", u"Server"}, {u"Monitor", u"Local"}};
    for (const Case& c : cases) {
        int32_t host = -1, role = -1, back = -1;
        ASSERT_TRUE(FindEnumValue(g_StorageHostTypeNames, c.hostType, host));
        ASSERT_TRUE(FindPairSecond(g_StorageHostTypeRoles, host, role));
        EXPECT_EQ(FindEnumName(g_MachineRoleNames, role), std::u16string_view(c.role));
        ASSERT_TRUE(FindPairFirst(g_StorageHostTypeRoles, role, back));
        EXPECT_EQ(back, host);
    }
    int32_t role = -1;
    EXPECT_FALSE(FindPairSecond(g_StorageHostTypeRoles, 0, role));
    EXPECT_EQ(role, -1);
}

}  // namespace
