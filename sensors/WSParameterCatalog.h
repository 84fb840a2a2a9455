#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

// The sensor parameter identifiers: what every id of the parameter table holds, how wide it is, how it
// is shown and what the pages may send for it. This is the one definition of the sensor parameters for
// the whole configurator; values are stored exactly as they come from the wire (little-endian numbers,
// texts without a terminator). Everything here is constant data and pure functions: thread-safe.

// Parameter ids.
enum EWSParameter : uint8_t {
    wspSoftwareVersion = 1,
    wspNetworkGroup = 2,
    wspShortAddress = 3,
    wspEndpoint = 4,
    wspPresenceFrequency = 5,
    wspRole = 6,
    wspUartBaudRate = 12,
    wspUartData = 13,
    wspHardwareIdentifier = 14,
    wspDeviceName = 15,
    wspFlags = 16,
    wspExpected17 = 17,
    wspExpected19 = 19,
    wspBundle = 20,
    wspOutput1Name = 21,
    wspOutput2Name = 22,
    wspInput1Name = 23,
    wspInput2Name = 24,
    wspTransmitPower = 25,
    wspInputStates = 26,
    wspInputPollingTime = 27,
    wspAccelerometerPollTime = 28,
    wspFlags2 = 29,
    wspMessagesTarget = 30,
    wspAccelerometerAxis = 31,
    wspAccelerometerThreshold = 32,
    wspUsbTimeout = 33,
    wspNetworkTimeout = 34,
    wspTimeAlive = 35,
    wspOutputMinimalTime = 36,
    wspUartTcpPort = 37,
    wspPanIdentifier = 38,
    wspRestartReason = 39,
    wspSignalStrength = 41,
    wspMinimalSignal = 42,
    wspSignalTestTarget = 43,
    wspParentAddress = 44,
};

// How a value is kept and read.
enum EWSParameterKind : uint8_t {
    wskUnsigned = 0,   // little-endian unsigned number of `Width` bytes
    wskSigned = 1,     // little-endian two's complement number of `Width` bytes
    wskText = 2,       // bytes read up to the first NUL (UTF-8)
    wskBytes = 3,      // raw bytes (identifiers, opaque values)
    wskNotStored = 4,  // carried by the wire but never kept in the table (UART data, bundles)
};

// Bounds that the pages apply to a value before they send it; a value outside them is not sent.
constexpr int64_t kWSNoBound = std::numeric_limits<int64_t>::min();

// One parameter id.
struct SWSParameterInfo {
    uint8_t Id;
    uint8_t Width;  // bytes as stored and sent; 0: variable length
    EWSParameterKind Kind;
    bool ReadOnly;      // shown but never sent by a page
    int64_t Minimum;    // smallest value a page sends, kWSNoBound when not bounded / not sent
    int64_t Maximum;    // largest value a page sends, kWSNoBound when not bounded
    uint8_t MaxLength;  // texts and identifiers: most bytes a value may have, 0 when not bounded
    const char* Meaning;
    const char* Pages;  // the sensor page families that show or edit it
};

// The table of all ids, ascending. `count` receives its length.
const SWSParameterInfo* GetWSParameterTable(size_t* count);
// The entry of `id`, null for an id the sensors do not define.
const SWSParameterInfo* FindWSParameterInfo(uint32_t id);
// True when `value` may be sent for the parameter (within its bounds); false for read-only ids.
bool IsWSParameterValueSendable(const SWSParameterInfo& info, int64_t value);

// The ids that a complete table holds, in the order the missing ones are queried.
constexpr size_t kWSExpectedIdCount = 33;
extern const uint8_t g_WSExpectedIds[kWSExpectedIdCount];
// At most this many missing ids are queried in one wire message.
constexpr int32_t kWSMaxMissingIdsPerQuery = 5;

// One bit of a flag word (parameter 16 or 29) with the form field that edits it.
struct SWSFlagBit {
    uint16_t Bit;
    const char* FormField;  // the page's form field name
    const char* Page;       // "general", "ports", "accelerometer" or "signal"
    const char* Meaning;
};
// Bits of parameter 16 (16 entries, bit 0x0001 first) and of parameter 29 (15 entries).
extern const SWSFlagBit g_WSFlagBits[16];
extern const SWSFlagBit g_WSFlag2Bits[15];

// Bits of parameter 16 that the devices map and the pages read.
enum EWSFlags : uint16_t {
    wsfHasAccelerometer = 0x0001,
    wsfAccelerometerRuns = 0x0010,
    wsfOutput1Set = 0x0080,
    wsfOutput2Set = 0x0100,
    wsfHasUart = 0x0200,
    wsfOutput1Connected = 0x0400,
    wsfOutput2Connected = 0x0800,
    wsfInput1Connected = 0x1000,
    wsfInput2Connected = 0x2000,
    wsfInput1NormallyClosed = 0x4000,
    wsfInput2NormallyClosed = 0x8000,
};
// Bits of parameter 26.
enum EWSInputStates : uint16_t {
    wsiInput1 = 0x1,
    wsiInput2 = 0x2,
    wsiAccelerometerAlarm = 0x4,
};
// Bits of parameter 29 that the devices map reads.
enum EWSFlags2 : uint16_t {
    wsf2LowSignalAlarm = 0x0200,
};

// Text forms of values, as the pages show them.

// Parameter 1 (4 bytes): "%d.%d.%d.%d" from byte 3 down to byte 0; empty for an all-zero value or a
// value that is not 4 bytes long.
std::string FormatWSSoftwareVersion(const uint8_t* value, size_t length);
// Parameter 14 (and 43): upper-case hexadecimal from the last byte to the first, no separators.
std::string FormatWSHardwareIdentifier(const uint8_t* value, size_t length);
// Parameter 6: "Coordinator", "Router", "End Device"; null for any other value.
const char* GetWSRoleName(uint32_t role);
// Parameter 30: "Automatic", "Unicast", "Group", "Broadcast"; null for any other value.
const char* GetWSMessagesTargetName(uint32_t target);
// Parameter 31: "All", "X", "Y", "Z"; null for any other value.
const char* GetWSAccelerometerAxisName(uint32_t axis);
// Parameter 25: the transmit power in dBm of an index (index - 22; the sensors define 0 to 41).
int32_t GetWSTransmitPowerDbm(uint32_t index);
// Parameter 12: the baud rate of an index 0 to 4 (9600, 19200, 38400, 57600, 115200); 0 otherwise.
int32_t GetWSBaudRate(uint32_t index);
// The baud-rate index the table implies when parameter 12 is absent.
constexpr uint32_t kWSDefaultBaudRateIndex = 2;
// Parameter 32: the accelerometer threshold in milli-g (units of 15.6 mg).
double GetWSAccelerometerThresholdMg(uint32_t units);
// Parameter 41 or 42 (one signed byte): "%d dBm".
std::string FormatWSSignal(int8_t rssi);
// Parameter 38 when absent: join any network.
constexpr uint16_t kWSAnyPanIdentifier = 65535;
// Parameter 44: no parent.
constexpr uint16_t kWSNoParent = 65535;
