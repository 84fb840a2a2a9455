/*
 * Checks the sensor parameter catalogue, the per-sensor table of raw value blocks and the way a
 * device applies incoming reports, all in memory without a wire. Catalogue tests compare the
 * tables and text helpers with literal rows. Table tests push bytes through Set, then look at the
 * typed getters and at the change list, to which Set appends one record per stored or removed
 * value. Tests that reuse a change list clear it before counting a later step. Device tests go one
 * level higher and feed frame headers to HandleReport, which fills the same table and change list.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sensors/WSDevice.h"
#include "sensors/WSDeviceParameters.h"
#include "sensors/WSParameterCatalog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the length from the vector, so a test can store a value whose size does not fit its
// parameter. An empty vector passes length 0.
void Set(CWSDeviceParameters& table, uint32_t id, const Bytes& value, CWSParameterChanges& changes) {
    table.Set(id, static_cast<int32_t>(value.size()), value.data(), changes);
}

// Builds one bundle record: length byte, id byte, then the value. Record(2, {0x34, 0x12}) gives 02
// 02 34 12. The length is a single byte, so a value may have at most 255 bytes.
Bytes Record(uint8_t id, const Bytes& value) {
    Bytes record = {static_cast<uint8_t>(value.size()), id};
    record.insert(record.end(), value.begin(), value.end());
    return record;
}

// Joins the parts in argument order with nothing between them, as records follow each other in a
// bundle.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The whole parameter catalogue: ids, widths, kinds and bounds.
TEST(WSParameterCatalogTest, EveryParameterHasItsIdWidthKindAndBounds) {
    constexpr int64_t N = kWSNoBound;
    // Width is the fixed size in bytes and is 0 for the text, byte and not-stored kinds, whose
    // length is not fixed. A bound of N means that the catalogue sets no limit on that side.
    struct Case {
        uint8_t id;
        uint8_t width;
        EWSParameterKind kind;
        bool readOnly;
        int64_t minimum;
        int64_t maximum;
    };
    // The rows are compared with the catalogue by position, so a new parameter must be added here
    // at the same place as in the table.
    const Case cases[] = {
        {1, 4, wskUnsigned, true, N, N},    {2, 2, wskUnsigned, false, 1, 65534},
        {3, 2, wskUnsigned, true, N, N},    {4, 1, wskUnsigned, false, 1, 254},
        {5, 2, wskUnsigned, false, 1, N},   {6, 1, wskUnsigned, false, 0, 2},
        {12, 2, wskUnsigned, false, 0, 4},  {13, 0, wskNotStored, true, N, N},
        {14, 0, wskBytes, true, N, N},      {15, 0, wskText, false, N, N},
        {16, 2, wskUnsigned, false, N, N},  {17, 0, wskBytes, true, N, N},
        {19, 0, wskBytes, true, N, N},      {20, 0, wskNotStored, true, N, N},
        {21, 0, wskText, false, N, N},      {22, 0, wskText, false, N, N},
        {23, 0, wskText, false, N, N},      {24, 0, wskText, false, N, N},
        {25, 1, wskUnsigned, false, 0, 41}, {26, 2, wskUnsigned, true, N, N},
        {27, 2, wskUnsigned, false, 1, N},  {28, 2, wskUnsigned, false, 1, N},
        {29, 2, wskUnsigned, false, N, N},  {30, 1, wskUnsigned, false, 0, 3},
        {31, 1, wskUnsigned, false, 0, 3},  {32, 1, wskUnsigned, false, 1, N},
        {33, 2, wskUnsigned, false, 4, N},  {34, 2, wskUnsigned, false, 6, N},
        {35, 2, wskUnsigned, true, N, N},   {36, 2, wskUnsigned, false, 0, N},
        {37, 2, wskUnsigned, false, 0, N},  {38, 2, wskUnsigned, false, 0, N},
        {39, 0, wskText, true, N, N},       {41, 1, wskSigned, true, N, N},
        {42, 1, wskSigned, false, N, N},    {43, 0, wskBytes, false, N, N},
        {44, 2, wskUnsigned, true, N, N},
    };
    size_t count = 0;
    const SWSParameterInfo* table = GetWSParameterTable(&count);
    // This has to be fatal: the loop below indexes cases with the catalogue's count and would run
    // past the array if the catalogue were longer.
    ASSERT_EQ(count, sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        const SWSParameterInfo& info = table[i];
        EXPECT_EQ(info.Id, c.id);
        EXPECT_EQ(info.Width, c.width) << "id " << int(c.id);
        EXPECT_EQ(info.Kind, c.kind) << "id " << int(c.id);
        EXPECT_EQ(info.ReadOnly, c.readOnly) << "id " << int(c.id);
        EXPECT_EQ(info.Minimum, c.minimum) << "id " << int(c.id);
        EXPECT_EQ(info.Maximum, c.maximum) << "id " << int(c.id);
        // Compares addresses, so the lookup must return the table's own entry and not a copy or a
        // second row with the same id.
        EXPECT_EQ(FindWSParameterInfo(c.id), &info);
    }
    // Covers zero, gaps between ids, the value after the last id, and numbers above them. 300
    // matters because cutting it to one byte gives 44, a known id, so the lookup must compare the
    // full value.
    for (uint32_t unknown : {0u, 7u, 18u, 40u, 45u, 255u, 300u})
        EXPECT_EQ(FindWSParameterInfo(unknown), nullptr);
    EXPECT_EQ(FindWSParameterInfo(15)->MaxLength, 32);
    EXPECT_EQ(FindWSParameterInfo(43)->MaxLength, 8);
    for (uint32_t portName : {21u, 22u, 23u, 24u}) EXPECT_EQ(FindWSParameterInfo(portName)->MaxLength, 16);
}

TEST(WSParameterCatalogTest, SendBoundsFollowEachParameter) {
    struct Case {
        uint8_t id;
        int64_t value;
        bool sendable;
    };
    // Rows sit on both sides of each limit. Where the catalogue has no bound, the width still
    // limits the value: 37 takes 65535 but not 65536, and the signed byte 42 takes -128 but not
    // 128. Read-only parameters such as 1, 26 and 41 refuse every value tried here.
    const Case cases[] = {
        {2, 0, false},      {2, 1, true},     {2, 65534, true}, {2, 65535, false}, {4, 0, false},
        {4, 254, true},     {4, 255, false},  {5, 0, false},    {5, 1, true},      {6, 2, true},
        {6, 3, false},      {30, 3, true},    {30, 4, false},   {33, 3, false},    {33, 4, true},
        {34, 5, false},     {34, 6, true},    {27, 0, false},   {36, 0, true},     {37, 65535, true},
        {37, 65536, false}, {42, -128, true}, {42, 128, false}, {41, -50, false},  {1, 1, false},
        {26, 1, false},     {25, -1, false},  {25, 41, true},   {25, 42, false},   {12, 4, true},
        {12, 5, false},     {31, 3, true},    {31, 4, false},
    };
    for (const Case& c : cases) {
        // The lookup result is dereferenced unchecked, so each id in the rows must exist in the
        // catalogue.
        EXPECT_EQ(IsWSParameterValueSendable(*FindWSParameterInfo(c.id), c.value), c.sendable)
            << "id " << int(c.id) << " value " << c.value;
    }
}

TEST(WSParameterCatalogTest, ExpectedListHoldsTheThirtyThreeIdsInQueryOrder) {
    // The catalogue's 37 ids less 13, 20, 36 and 41. The order is not ascending, since 26 comes
    // before 21, and it matters because missing ids are requested in this order.
    const std::vector<uint8_t> expected = {1,  2,  3,  4,  5,  6,  12, 14, 15, 16, 17, 19, 26, 21, 22, 23, 24,
                                           25, 27, 28, 29, 30, 31, 32, 33, 34, 35, 37, 38, 39, 42, 43, 44};
    EXPECT_EQ(std::vector<uint8_t>(g_WSExpectedIds, g_WSExpectedIds + kWSExpectedIdCount), expected);
}

TEST(WSParameterCatalogTest, FlagBitsCarryTheirFormFields) {
    const char* flags[16] = {
        "has_acc",     "flash_per_led", "debug_msgs",       "secure",          "run_acc",      "powersave",
        "led",         "setout1",       "setout2",          "has_uart",        "outport1_con", "outport2_con",
        "inport1_con", "inport2_con",   "inport1_defstate", "inport2_defstate"};
    // The names setout1, setout2 and norm_closed occur twice, at bits 3 to 5 and again at bits 12
    // to 14, so a form field name alone does not identify a bit.
    const char* flags2[15] = {"has_rf_fe",
                              "auto_rf_fe_ctrl",
                              "run_acc",
                              "setout1",
                              "setout2",
                              "norm_closed",
                              "network_accelerometer",
                              "watchdog",
                              "relyonusb",
                              "low_signal_alarm",
                              "standalone_rssi_test",
                              "led",
                              "setout1",
                              "setout2",
                              "norm_closed"};
    for (int i = 0; i < 16; ++i) {
        // Entry i must describe bit i, so the index can stand for the bit number: entry 9 is
        // 0x200.
        EXPECT_EQ(g_WSFlagBits[i].Bit, 1u << i);
        EXPECT_STREQ(g_WSFlagBits[i].FormField, flags[i]);
    }
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(g_WSFlag2Bits[i].Bit, 1u << i);
        EXPECT_STREQ(g_WSFlag2Bits[i].FormField, flags2[i]);
    }
    // Entry 9 is low_signal_alarm, and entry 4 of the first table is run_acc; the page tells which
    // form holds the field.
    EXPECT_STREQ(g_WSFlag2Bits[9].Page, "signal");
    EXPECT_STREQ(g_WSFlagBits[4].Page, "accelerometer");
}

TEST(WSParameterCatalogTest, TextFormsOfValues) {
    const uint8_t version[] = {4, 3, 2, 1};
    const uint8_t zero[] = {0, 0, 0, 0};
    const uint8_t identifier[] = {0x01, 0xAB, 0x00, 0xFE};
    // The bytes are printed from last to first, so 4, 3, 2, 1 becomes 1.2.3.4. An all-zero version
    // and a length other than 4 give an empty text.
    EXPECT_EQ(FormatWSSoftwareVersion(version, 4), "1.2.3.4");
    EXPECT_EQ(FormatWSSoftwareVersion(zero, 4), "");
    EXPECT_EQ(FormatWSSoftwareVersion(version, 3), "");
    // The identifier is reversed too, as two upper-case hex digits per byte: 01 AB 00 FE becomes
    // FE00AB01.
    EXPECT_EQ(FormatWSHardwareIdentifier(identifier, 4), "FE00AB01");
    EXPECT_EQ(FormatWSHardwareIdentifier(identifier, 0), "");
    const char* roles[] = {"Coordinator", "Router", "End Device"};
    for (uint32_t i = 0; i < 3; ++i) EXPECT_STREQ(GetWSRoleName(i), roles[i]);
    // One past the last name gives null, so callers must check before they print the result.
    EXPECT_EQ(GetWSRoleName(3), nullptr);
    const char* targets[] = {"Automatic", "Unicast", "Group", "Broadcast"};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(GetWSMessagesTargetName(i), targets[i]);
    EXPECT_EQ(GetWSMessagesTargetName(4), nullptr);
    const char* axes[] = {"All", "X", "Y", "Z"};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_STREQ(GetWSAccelerometerAxisName(i), axes[i]);
    EXPECT_EQ(GetWSAccelerometerAxisName(4), nullptr);
    // The two ends fit steps of 1 dBm: index 41 is -22 + 41 = 19. These are also the bounds of
    // parameter 25 in the catalogue.
    EXPECT_EQ(GetWSTransmitPowerDbm(0), -22);
    EXPECT_EQ(GetWSTransmitPowerDbm(41), 19);
    // The final 0 belongs to index 5, which has no rate. A caller that divides by the rate must
    // test for it first.
    const int32_t bauds[] = {9600, 19200, 38400, 57600, 115200, 0};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(GetWSBaudRate(i), bauds[i]);
    EXPECT_EQ(GetWSBaudRate(kWSDefaultBaudRateIndex), 38400);
    // One unit is 15.6 mg, so 10 units give 156.
    EXPECT_DOUBLE_EQ(GetWSAccelerometerThresholdMg(10), 156.0);
    EXPECT_EQ(FormatWSSignal(-90), "-90 dBm");
    EXPECT_EQ(FormatWSSignal(5), "5 dBm");
}

TEST(WSDeviceParametersTest, NewValueGivesRecordWithoutOldBlockAndReplacementKeepsOldBlock) {
    CWSDeviceParameters table;
    CWSParameterChanges changes;
    Set(table, 15, {'A', 'B'}, changes);
    Set(table, 15, {'A', 'B'}, changes);  // equal value: still a record
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].Id, 15u);
    EXPECT_EQ(changes[0].Old, nullptr);
    ASSERT_NE(changes[0].New, nullptr);
    // The old block is the very one that was reported as new before, not a copy with equal bytes.
    EXPECT_EQ(changes[1].Old, changes[0].New);
    EXPECT_EQ(*changes[1].New, Bytes({'A', 'B'}));
    // A block handed out stays valid while the table replaces it.
    const CWSParameterBlock held = table.Get(15);
    Set(table, 15, {'C'}, changes);
    EXPECT_EQ(*held, Bytes({'A', 'B'}));
    EXPECT_EQ(*table.Get(15), Bytes({'C'}));
}

TEST(WSDeviceParametersTest, BundleStoresEachRecordAndDropsOneThatOverrunsIt) {
    CWSDeviceParameters table;
    CWSParameterChanges changes;
    // Two whole records, then one that claims 9 bytes where 2 remain.
    const Bytes bundle = Concat({Record(2, {0x34, 0x12}), Record(15, {'x'}), Bytes{9, 21, 'a', 'b'}});
    // Parameter 20 is unpacked into its records: 02 02 34 12 stores parameter 2 and 01 0F 'x'
    // stores parameter 15. The third record claims 9 bytes with 2 left, so it is dropped while the
    // two before it stay.
    Set(table, 20, bundle, changes);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(table.GetUInt16(2, 0), 0x1234);
    EXPECT_EQ(*table.Get(15), Bytes({'x'}));
    EXPECT_EQ(table.Get(21), nullptr);
    EXPECT_EQ(table.Get(20), nullptr);  // a bundle is never stored itself

    struct Case {
        const char* what;
        Bytes bundle;
        size_t records;
    };
    // A record needs its length byte, its id byte and as many value bytes as it claims. {1, 5}
    // lacks its one value byte and gives nothing, while {0, 39} is complete and stores an empty
    // value. The nested bundle is unpacked as well, and its only record is the one for parameter
    // 4.
    const Case cases[] = {
        {"empty", {}, 0},
        {"one lone byte", {1}, 0},
        {"head without value", {1, 5}, 0},
        {"zero-length record", {0, 39}, 1},
        {"record ending exactly at the end", Record(44, {1, 2}), 1},
        {"nested bundle", Record(20, Record(4, {7})), 1},
        {"255-byte length over 3 bytes", {255, 15, 1}, 0},
    };
    for (const Case& c : cases) {
        // Each case gets its own table and list, so neither values nor counts carry over from the
        // case before.
        CWSDeviceParameters fresh;
        CWSParameterChanges records;
        Set(fresh, 20, c.bundle, records);
        EXPECT_EQ(records.size(), c.records) << c.what;
    }
}

TEST(WSDeviceParametersTest, SameIdentifierKeepsTableAndNewIdentifierResetsIt) {
    CWSDeviceParameters table;
    CWSParameterChanges changes;
    Set(table, 14, {1, 2, 3, 4, 5, 6, 7, 8}, changes);
    EXPECT_TRUE(table.IsIdentifierStored());
    // Both flags are set to false by hand, so if they are true later, the new identifier must have
    // done it.
    table.SetIdentifierStored(false);
    table.SetMissingParameters(false);
    Set(table, 15, {'n'}, changes);
    Set(table, 2, {1, 0}, changes);
    changes.clear();

    Set(table, 14, {1, 2, 3, 4, 5, 6, 7, 8}, changes);
    // An equal identifier counts as an ordinary replacement: one record with both an old and a new
    // block, and the name and the missing flag are left alone.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_NE(changes[0].Old, nullptr);
    EXPECT_NE(changes[0].New, nullptr);
    EXPECT_FALSE(table.HasMissingParameters());
    EXPECT_NE(table.Get(15), nullptr);

    changes.clear();
    // A different identifier means the stored values belong to another sensor, so the table is
    // emptied before the new one is stored. It held 2, 14 and 15, which makes three removals and
    // one addition.
    Set(table, 14, {9, 9}, changes);
    // Removal of every previous entry in ascending order, then the new identifier.
    ASSERT_EQ(changes.size(), 4u);
    const uint32_t ids[] = {2, 14, 15, 14};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(changes[i].Id, ids[i]);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(changes[i].Old, nullptr);
        // A null new block marks a removal, just as a null old block marks a first value.
        EXPECT_EQ(changes[i].New, nullptr);
    }
    EXPECT_EQ(changes[3].Old, nullptr);
    EXPECT_EQ(*changes[3].New, Bytes({9, 9}));
    EXPECT_TRUE(table.HasMissingParameters());
    EXPECT_TRUE(table.IsIdentifierStored());
    EXPECT_EQ(table.Get(15), nullptr);

    // The query cycle asks for the other 32 expected ids, 5 at a time, in list order.
    uint8_t ids5[kWSMaxMissingIdsPerQuery];
    // Collecting does not mark the ids as asked. Only a stored value takes an id off the list, so
    // the first round of the loop below gets these same five again.
    ASSERT_EQ(table.CollectMissingIds(ids5), 5);
    EXPECT_EQ(Bytes(ids5, ids5 + 5), Bytes({1, 2, 3, 4, 5}));
    int32_t rounds = 0;
    std::set<uint8_t> asked;
    // The limit of 10 keeps the test finite if ids were never exhausted. The break comes before
    // the increment, so rounds counts only those that returned ids.
    for (; rounds < 10; ++rounds) {
        const int32_t n = table.CollectMissingIds(ids5);
        if (n == 0) break;
        for (int32_t i = 0; i < n; ++i) {
            asked.insert(ids5[i]);
            // One byte is enough whatever the parameter's width, because an id counts as present
            // once something is stored for it.
            Set(table, ids5[i], {0}, changes);
        }
    }
    EXPECT_EQ(rounds, 7);  // 32 ids: six rounds of 5 and one of 2
    EXPECT_EQ(asked.size(), 32u);
    // The identifier was stored just before, so it is the one expected id that is not asked for.
    EXPECT_EQ(asked.count(14), 0u);
}

TEST(WSDeviceParametersTest, AddressFollowsParameterThreeOnlyWithTwoBytes) {
    CWSDeviceParameters table;
    CWSParameterChanges changes;
    Set(table, 3, {0x51, 0x2A}, changes);
    EXPECT_EQ(table.GetAddress(), 0x2A51);
    // Three bytes can't be an address, so the earlier 0x2A51 stays in force although the block
    // itself is replaced.
    Set(table, 3, {0x01, 0x02, 0x03}, changes);
    EXPECT_EQ(table.GetAddress(), 0x2A51);
    EXPECT_EQ(table.Get(3)->size(), 3u);  // stored all the same
}

TEST(WSDeviceParametersTest, TypedGettersCheckTheStoredLength) {
    CWSDeviceParameters table;
    CWSParameterChanges changes;
    Set(table, 5, {20}, changes);
    Set(table, 12, {1, 2, 3}, changes);
    Set(table, 16, {0x10, 0x04}, changes);
    Set(table, 41, {0xA6}, changes);
    Set(table, 44, {1, 0}, changes);
    Set(table, 15, {'K', 'o', 0, 'x'}, changes);
    Set(table, 39, {}, changes);
    // Parameter 5 has one byte and 12 has three where a 16-bit value needs exactly two, so both
    // give the fallback 77. Only 16 is decoded: 0x10, 0x04 is 0x0410.
    EXPECT_EQ(table.GetUInt16(5, 77), 77);
    EXPECT_EQ(table.GetUInt16(12, 77), 77);
    EXPECT_EQ(table.GetUInt16(16, 77), 0x0410);
    uint8_t byte = 0;
    EXPECT_TRUE(table.GetByte(41, byte));
    // The byte comes back raw: 0xA6 is 166 here and -90 only when the caller treats it as signed.
    EXPECT_EQ(byte, 0xA6);
    EXPECT_FALSE(table.GetByte(44, byte));
    std::string text;
    EXPECT_TRUE(table.GetString(15, text));
    // The text ends at the first zero byte, so the stored 'x' is not part of it.
    EXPECT_EQ(text, "Ko");
    // An empty value and an absent one look alike to this getter, which returns false for both.
    EXPECT_FALSE(table.GetString(39, text));
    EXPECT_FALSE(table.GetString(22, text));
    std::u16string name;
    EXPECT_TRUE(table.GetAccelerometerPortName(name));
    EXPECT_EQ(name, u"Ko-Accelerometer");
    EXPECT_TRUE(table.GetLowSignalPortName(name));
    EXPECT_EQ(name, u"Ko-Low-Signal");
    const uint8_t bytes[] = {'K', 'o', 0, 'x'};
    // This compares all stored bytes, including those after the zero, and the length as well, so a
    // matching prefix of 3 is not enough.
    EXPECT_TRUE(table.HasValue(15, 4, bytes));
    EXPECT_FALSE(table.HasValue(15, 3, bytes));
}

TEST(WSDeviceParametersTest, NameThatIsNotUtf8NamesNothing) {
    CWSDeviceParameters table;
    CWSParameterChanges changes;
    // 0xC7 opens a two-byte UTF-8 sequence, and the zero ends the text before the second byte, so
    // the name can't be converted.
    Set(table, 15, {0xC7, 0x00, 'x'}, changes);
    std::u16string name;
    EXPECT_FALSE(table.GetWideString(15, name));
    EXPECT_TRUE(name.empty());
    // A derived port name fails with the sensor name instead of consisting of the suffix alone.
    EXPECT_FALSE(table.GetAccelerometerPortName(name));
}

TEST(WSDeviceParametersTest, LowSignalAndPresenceTimeout) {
    struct Case {
        const char* what;
        Bytes measured;
        Bytes minimal;
        bool low;
    };
    // The bytes are compared as signed numbers. In the fourth row -1 is stored as 0xFF, which
    // would be 255 and not below 1 if read as unsigned. A missing or wrongly sized value on either
    // side never counts as a low signal.
    const Case signals[] = {
        {"-90 below -80", {static_cast<uint8_t>(-90)}, {static_cast<uint8_t>(-80)}, true},
        {"-80 not below -90", {static_cast<uint8_t>(-80)}, {static_cast<uint8_t>(-90)}, false},
        {"equal", {static_cast<uint8_t>(-80)}, {static_cast<uint8_t>(-80)}, false},
        {"signed compare", {static_cast<uint8_t>(-1)}, {1}, true},
        {"measured missing", {}, {static_cast<uint8_t>(-80)}, false},
        {"minimal two bytes", {static_cast<uint8_t>(-90)}, {0, 0}, false},
    };
    for (const Case& c : signals) {
        CWSDeviceParameters table;
        CWSParameterChanges changes;
        // An empty measured value means that the parameter is left out, not that it is stored
        // empty.
        if (!c.measured.empty()) Set(table, 41, c.measured, changes);
        Set(table, 42, c.minimal, changes);
        EXPECT_EQ(table.IsLowSignal(), c.low) << c.what;
    }
    struct Timeout {
        Bytes frequency;
        int32_t seconds;
    };
    // A two-byte frequency above 5 gives that number less 5, as 20 gives 15 and 6 gives 1. With 5
    // or 4 nothing positive would remain, so the timeout is 5, which is also the result for an
    // absent or one-byte value.
    const Timeout timeouts[] = {{{20, 0}, 15}, {{6, 0}, 1}, {{5, 0}, 5}, {{4, 0}, 5}, {{}, 5}, {{20}, 5}};
    for (const Timeout& t : timeouts) {
        CWSDeviceParameters table;
        CWSParameterChanges changes;
        if (!t.frequency.empty()) Set(table, 5, t.frequency, changes);
        EXPECT_EQ(table.GetPresenceTimeout(), t.seconds);
    }
}

TEST(WSDeviceParametersTest, RemovalListAndClear) {
    CWSDeviceParameters table;
    CWSParameterChanges changes;
    Set(table, 16, {1, 0}, changes);
    Set(table, 2, {1, 0}, changes);
    // Set to false so that the true value after Clear shows a reset and not the initial state.
    table.SetMissingParameters(false);
    CWSParameterChanges removed;
    // The removals are reported before Clear, which leaves nothing to report. Parameter 16 was
    // stored first, yet the list comes out in ascending id order.
    table.ReportAllRemoved(removed);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[0].Id, 2u);
    EXPECT_EQ(removed[1].Id, 16u);
    EXPECT_EQ(removed[1].New, nullptr);
    table.Clear();
    EXPECT_EQ(table.Get(2), nullptr);
    EXPECT_TRUE(table.HasMissingParameters());
    EXPECT_EQ(*removed[0].Old, Bytes({1, 0}));  // the records keep their blocks
}

TEST(WSDeviceTest, HandleReportAppliesOnlyReportsAndTakesTheReportedAddress) {
    CStickyPtr<CWSDevice> device = MakeSticky<CWSDevice>(0x2A51);
    EXPECT_EQ(device->GetAddress(), 0x2A51);
    EXPECT_EQ(device->GetParameters().GetAddress(), 0x2A51);
    CWSParameterChanges changes;
    const uint8_t value[] = {0x07, 0x00};
    // The set and ping frames carry the same index and value as the report after them, so only the
    // command can make the difference.
    device->HandleReport({wcSet, 3, 2, 0, 0x2A51}, value, changes);
    device->HandleReport({wcPing, 3, 2, 0, 0x2A51}, value, changes);
    EXPECT_TRUE(changes.empty());
    device->HandleReport({wcReport, 3, 2, 0, 0x2A51}, value, changes);
    EXPECT_EQ(changes.size(), 1u);
    // The payload 07 00 for parameter 3 replaces the address, although the frame header still
    // carries 0x2A51.
    EXPECT_EQ(device->GetAddress(), 7);
}

TEST(WSDeviceTest, EmptyBundleEndsTheQueryCycle) {
    CStickyPtr<CWSDevice> device = MakeSticky<CWSDevice>(5);
    CWSParameterChanges changes;
    EXPECT_TRUE(device->GetParameters().HasMissingParameters());
    // A report with no records says that the sensor has nothing more to send. The data pointer may
    // be null here because the size is 0.
    device->HandleReport({wcReport, kWireIndexBundle, 0, 0, 5}, nullptr, changes);
    EXPECT_FALSE(device->GetParameters().HasMissingParameters());
}

TEST(WSDeviceTest, UartBytesQueueWithoutTouchingTheTableAndExtraBytesAreDropped) {
    CStickyPtr<CWSDevice> device = MakeSticky<CWSDevice>(5);
    // The queue does not exist until the first UART bytes arrive, so callers must check the
    // pointer.
    EXPECT_FALSE(device->GetUartInputQueue());
    CWSParameterChanges changes;
    std::vector<uint8_t> bytes(200, 'u');
    // Offers 25 * 200 = 5000 bytes. The queue ends up holding exactly its capacity, and the bytes
    // that no longer fit are dropped without a change record.
    for (int i = 0; i < 25; ++i) {
        device->HandleReport({wcReport, kWireIndexUart, 200, 0, 5}, bytes.data(), changes);
    }
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(device->GetParameters().Get(kWireIndexUart), nullptr);
    CStickyPtr<CSafeStreamBuffer> queue = device->GetUartInputQueue();
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->GetDataSize(), CWSDevice::kUartQueueSize);
}

}  // namespace
