#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Enumeration name tables: the fixed English names under which enumerated fields travel in the
// protocol's XML. The numbers are what the rest of the system stores and compares; the names are what
// peers see, so every row is part of the wire format. Tables are static, read-only data and every
// lookup below is reentrant.
//
// A lookup walks the rows from the first and takes the first match: where two rows share a value,
// writing uses the first row's name and reading accepts both names. A row whose name is null is never
// written and never matched. Names compare as exact 16-bit code units (no case folding, no trimming).

struct SEnumName {
    int32_t Value;
    const char16_t* Name;
};

// A row pairing two enumerated values (a command type with the access level it needs; a storage host
// type with its machine role).
struct SEnumPair {
    int32_t First;
    int32_t Second;
};

// A compression algorithm: its number, its media kind (1 video, 2 audio, 0 none), its RTP payload type
// and its name. Looked up by number and by name.
struct SCompressionAlgorithm {
    int32_t Value;
    int32_t MediaKind;
    int32_t RtpPayloadType;
    const char16_t* Name;
};

// The name of the first row whose value is `value`; null when there is none (or that row has no name).
const char16_t* FindEnumName(std::span<const SEnumName> table, int32_t value);
const char16_t* FindEnumName(std::span<const SCompressionAlgorithm> table, int32_t value);

// The value of the first row whose non-null name equals `name`. Writes `value` only when found.
bool FindEnumValue(std::span<const SEnumName> table, std::u16string_view name, int32_t& value);
bool FindEnumValue(std::span<const SCompressionAlgorithm> table, std::u16string_view name, int32_t& value);

// The compression algorithm row of number `value`, or null.
const SCompressionAlgorithm* FindCompressionAlgorithm(int32_t value);

// The Second of the first row whose First is `first` (and the reverse). Writes the output only when found.
bool FindPairSecond(std::span<const SEnumPair> table, int32_t first, int32_t& second);
bool FindPairFirst(std::span<const SEnumPair> table, int32_t second, int32_t& first);

// Command types, 0 "Undefined" to 114 "Stop all streams".
extern const SEnumName g_CommandTypeNames[115];
// {command type, access level it requires}; a type without a row requires 8 "Administrative".
extern const SEnumPair g_CommandAccessLevels[113];
// Access levels 0 "Undefined" to 8 "Administrative"; a level A suffices for a required level R when A >= R.
extern const SEnumName g_AccessLevelNames[9];
extern const SEnumName g_MediaTypeNames[15];
extern const SEnumName g_CommandPermissionNames[32];
extern const SEnumName g_StoragePurposeNames[4];
// Machine roles, in table order 3 "Local", 2 "Server", 1 "Device".
extern const SEnumName g_MachineRoleNames[3];
extern const SEnumName g_StorageHostTypeNames[4];
// {storage host type, machine role}: Device-Device, Monitor-Local, Node-Server.
extern const SEnumPair g_StorageHostTypeRoles[3];
extern const SEnumName g_FileKindNames[11];
extern const SEnumName g_RecordingFileFormatNames[6];
extern const SEnumName g_TransportProtocolNames[3];
// Number 2 has two rows: written "PCMU", read from "PCMU" or "G711". There is no number 3.
extern const SCompressionAlgorithm g_CompressionAlgorithms[11];

// Access level numbers that code compares against.
constexpr int32_t kAccessLevelAdministrative = 8;

// The kinds of application a node reports in its attributes (maintenance message "Node Attributes"),
// 0 "Undefined" to 17 "Service Agent".
extern const SEnumName g_ApplicationKindNames[18];
// The platforms a node reports in its attributes, 0 "Undefined" to 26 "Other".
extern const SEnumName g_PlatformNames[27];
