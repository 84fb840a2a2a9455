/*
 * Answers questions about the sensors' numbered parameters: how each is stored, what may be sent
 * for it and how its value reads as text. The centre is kTable: FindWSParameterInfo hands out one
 * of its rows, and the caller passes that row to IsWSParameterValueSendable with the number it
 * wants to send. Separate tables list the ids to query and the form fields behind the bits of the
 * two flag words. The remaining functions turn values into display text or units. No call changes
 * any state, so they may come in any order.
 */
#include "sensors/WSParameterCatalog.h"

#include "foundation/Encodings.h"
#include "foundation/TextFormat.h"

namespace {

// The check compares for equality with this smallest int64_t, so it cannot serve as a real limit
// in a row.
constexpr int64_t N = kWSNoBound;

// Bounds as the pages apply them: "1 to 65534" is {1, 65534}; "greater than 0" is {1, N}; "0 or more"
// is {0, N}; read-only values carry no bounds. Indexes into the sensors' own tables are bounded by the
// table (baud rates 0-4, transmit powers 0-41, axes 0-3): another index would leave the sensor's
// UART silent or its radio unset. Port names fit the 16-byte fields the sensors keep them in.
const SWSParameterInfo kTable[] = {
    {1, 4, wskUnsigned, true, N, N, 0, "software version", "main, general"},
    {2, 2, wskUnsigned, false, 1, 65534, 0, "network group", "general"},
    {3, 2, wskUnsigned, true, N, N, 0, "network short address", "-"},
    {4, 1, wskUnsigned, false, 1, 254, 0, "endpoint", "general"},
    {5, 2, wskUnsigned, false, 1, N, 0, "presence message frequency, seconds", "general"},
    {6, 1, wskUnsigned, false, 0, 2, 0, "role", "general"},
    {12, 2, wskUnsigned, false, 0, 4, 0, "UART baud-rate index", "UART"},
    {13, 0, wskNotStored, true, N, N, 0, "UART data", "-"},
    {14, 0, wskBytes, true, N, N, 0, "hardware identifier", "main, general, signal"},
    {15, 0, wskText, false, N, N, 32, "device name", "general"},
    {16, 2, wskUnsigned, false, N, N, 0, "feature and port flags", "general, ports, accelerometer"},
    {17, 0, wskBytes, true, N, N, 0, "expected from every sensor", "-"},
    {19, 0, wskBytes, true, N, N, 0, "expected from every sensor", "-"},
    {20, 0, wskNotStored, true, N, N, 0, "bundle of records", "-"},
    {21, 0, wskText, false, N, N, 16, "name of output port 1", "ports"},
    {22, 0, wskText, false, N, N, 16, "name of output port 2", "ports"},
    {23, 0, wskText, false, N, N, 16, "name of input port 1", "ports"},
    {24, 0, wskText, false, N, N, 16, "name of input port 2", "ports"},
    {25, 1, wskUnsigned, false, 0, 41, 0, "transmit power index", "general"},
    {26, 2, wskUnsigned, true, N, N, 0, "input states", "ports"},
    {27, 2, wskUnsigned, false, 1, N, 0, "input polling time, milliseconds", "ports"},
    {28, 2, wskUnsigned, false, 1, N, 0, "accelerometer time between polls, milliseconds", "accelerometer"},
    {29, 2, wskUnsigned, false, N, N, 0, "second flag word", "general, accelerometer, signal"},
    {30, 1, wskUnsigned, false, 0, 3, 0, "network messages target", "general"},
    {31, 1, wskUnsigned, false, 0, 3, 0, "accelerometer axis", "accelerometer"},
    {32, 1, wskUnsigned, false, 1, N, 0, "accelerometer threshold, units of 15.6 mg", "accelerometer"},
    {33, 2, wskUnsigned, false, 4, N, 0, "USB timeout, seconds", "general"},
    {34, 2, wskUnsigned, false, 6, N, 0, "network timeout, seconds", "general"},
    {35, 2, wskUnsigned, true, N, N, 0, "time alive, minutes", "general"},
    {36, 2, wskUnsigned, false, 0, N, 0, "output port minimal time, milliseconds", "accelerometer"},
    {37, 2, wskUnsigned, false, 0, N, 0, "TCP port of the UART bridge", "UART"},
    {38, 2, wskUnsigned, false, 0, N, 0, "network PAN identifier", "general"},
    {39, 0, wskText, true, N, N, 0, "last restart reason", "general"},
    {41, 1, wskSigned, true, N, N, 0, "last measured signal strength, dBm", "main, signal"},
    {42, 1, wskSigned, false, N, N, 0, "minimal signal strength, dBm", "signal"},
    {43, 0, wskBytes, false, N, N, 8, "standalone signal test target", "signal"},
    {44, 2, wskUnsigned, true, N, N, 0, "parent's network address", "main"},
};

// Positions in these three lists are the stored values, so entries must not be reordered. The
// getters below hold the lengths 3, 4 and 4 as literals, which must follow any change.
constexpr const char* kRoleNames[] = {"Coordinator", "Router", "End Device"};
constexpr const char* kTargetNames[] = {"Automatic", "Unicast", "Group", "Broadcast"};
constexpr const char* kAxisNames[] = {"All", "X", "Y", "Z"};
constexpr int32_t kBaudRates[] = {9600, 19200, 38400, 57600, 115200};
constexpr int32_t kTransmitPowerOffsetDbm = 22;  // index 0 is -22 dBm
constexpr double kAccelerometerUnitMg = 15.6;

}  // namespace

// Ids 13 and 20 must stay out: they are never stored, so a table waiting for them would stay
// incomplete. Ids 36 and 41 have rows in kTable but are not waited for either. Raising the count
// without adding an id would leave a 0 at the end, which no row describes.
const uint8_t g_WSExpectedIds[kWSExpectedIdCount] = {1,  2,  3,  4,  5,  6,  12, 14, 15, 16, 17,
                                                     19, 26, 21, 22, 23, 24, 25, 27, 28, 29, 30,
                                                     31, 32, 33, 34, 35, 37, 38, 39, 42, 43, 44};

// Entry i holds bit 1 << i; entry 7, for example, is 0x0080. A field name identifies a bit only
// together with its word and page: setout1 is the state of output port 1 here, but an alarm
// setting in g_WSFlag2Bits.
const SWSFlagBit g_WSFlagBits[16] = {
    {0x0001, "has_acc", "general", "has an accelerometer"},
    {0x0002, "flash_per_led", "general", "flash periodic LED"},
    {0x0004, "debug_msgs", "general", "debug messages over USB"},
    {0x0008, "secure", "general", "secure network messages"},
    {0x0010, "run_acc", "accelerometer", "accelerometer running"},
    {0x0020, "powersave", "general", "battery powered"},
    {0x0040, "led", "accelerometer", "green LED lit automatically on accelerometer alarm"},
    {0x0080, "setout1", "ports", "output port 1 set"},
    {0x0100, "setout2", "ports", "output port 2 set"},
    {0x0200, "has_uart", "general", "has a UART"},
    {0x0400, "outport1_con", "ports", "output port 1 connected"},
    {0x0800, "outport2_con", "ports", "output port 2 connected"},
    {0x1000, "inport1_con", "ports", "input port 1 connected"},
    {0x2000, "inport2_con", "ports", "input port 2 connected"},
    {0x4000, "inport1_defstate", "ports", "input port 1 normally closed"},
    {0x8000, "inport2_defstate", "ports", "input port 2 normally closed"},
};

// Field names repeat inside this table: setout1 is 0x0008 on the accelerometer page and 0x1000 on
// the signal page, so a search by name alone would stop at the first. Bit 0x8000 has no entry, and
// a walk over the table does not reach it.
const SWSFlagBit g_WSFlag2Bits[15] = {
    {0x0001, "has_rf_fe", "general", "has an RF front-end"},
    {0x0002, "auto_rf_fe_ctrl", "general", "automatic RF front-end control"},
    {0x0004, "run_acc", "accelerometer", "run the accelerometer"},
    {0x0008, "setout1", "accelerometer", "accelerometer alarm sets output port 1"},
    {0x0010, "setout2", "accelerometer", "accelerometer alarm sets output port 2"},
    {0x0020, "norm_closed", "accelerometer", "accelerometer alarm output normally closed"},
    {0x0040, "network_accelerometer", "accelerometer", "network accelerometers set the output port"},
    {0x0080, "watchdog", "general", "use the watchdog"},
    {0x0100, "relyonusb", "general", "rely on USB"},
    {0x0200, "low_signal_alarm", "signal", "alarm when the signal drops below the minimal RSSI"},
    {0x0400, "standalone_rssi_test", "signal", "standalone signal test"},
    {0x0800, "led", "signal", "green LED lit automatically on low signal"},
    {0x1000, "setout1", "signal", "low signal sets output port 1"},
    {0x2000, "setout2", "signal", "low signal sets output port 2"},
    {0x4000, "norm_closed", "signal", "low-signal alarm output normally closed"},
};

const SWSParameterInfo* GetWSParameterTable(size_t* count) {
    *count = sizeof(kTable) / sizeof(kTable[0]);
    return kTable;
}

// Compares the full 32-bit id, so 268 is not mistaken for 12 by losing its upper bits. Gaps in the
// numbering, such as 7 or 18, give null.
const SWSParameterInfo* FindWSParameterInfo(uint32_t id) {
    for (const SWSParameterInfo& info : kTable) {
        if (info.Id == id) return &info;
    }
    return nullptr;
}

// Applies three filters in turn: read-only ids, the row's own bounds, then the stored width. The
// last one matters where a row has no upper bound: for id 27, with a minimum of 1, the value 70000
// passes the bounds but not the two-byte limit of 65535.
bool IsWSParameterValueSendable(const SWSParameterInfo& info, int64_t value) {
    if (info.ReadOnly) return false;
    if (info.Minimum != kWSNoBound && value < info.Minimum) return false;
    if (info.Maximum != kWSNoBound && value > info.Maximum) return false;
    // Width 0 marks variable length and has no numeric range; from 8 bytes on, the shift below
    // would overflow int64_t.
    if (info.Width > 0 && info.Width < 8) {
        // The value must also fit the stored width.
        const int64_t span = int64_t{1} << (8 * info.Width);
        // For id 42, one signed byte, the span is 256 and the accepted range is -128 to 127.
        if (info.Kind == wskSigned) return value >= -span / 2 && value < span / 2;
        return value >= 0 && value < span;
    }
    // Writable variable-length rows such as the device name end here with true for any number;
    // their MaxLength is not examined.
    return true;
}

std::string FormatWSSoftwareVersion(const uint8_t* value, size_t length) {
    if (value == nullptr || length != 4) return {};
    if ((value[0] | value[1] | value[2] | value[3]) == 0) return {};
    return FormatString("%d.%d.%d.%d", value[3], value[2], value[1], value[0]);
}

std::string FormatWSHardwareIdentifier(const uint8_t* value, size_t length) {
    if (value == nullptr || length == 0) return {};
    return BytesToHexStringReversed(value, length, 1);
}

const char* GetWSRoleName(uint32_t role) {
    return role < 3 ? kRoleNames[role] : nullptr;
}

const char* GetWSMessagesTargetName(uint32_t target) {
    return target < 4 ? kTargetNames[target] : nullptr;
}

const char* GetWSAccelerometerAxisName(uint32_t axis) {
    return axis < 4 ? kAxisNames[axis] : nullptr;
}

// Only the low byte counts: 41 gives 19 dBm, while 256 becomes index 0 and gives -22. Indexes
// above 41 are converted, not refused.
int32_t GetWSTransmitPowerDbm(uint32_t index) {
    return static_cast<int32_t>(index & 0xFF) - kTransmitPowerOffsetDbm;
}

// The literal 5 is the length of kBaudRates and must change with it.
int32_t GetWSBaudRate(uint32_t index) {
    return index < 5 ? kBaudRates[index] : 0;
}

// Ten units, for example, make 156 mg.
double GetWSAccelerometerThresholdMg(uint32_t units) {
    return units * kAccelerometerUnitMg;
}

// The argument must already be signed: the byte 0xC4 means -60, not 196.
std::string FormatWSSignal(int8_t rssi) {
    return FormatString("%d dBm", static_cast<int>(rssi));
}
