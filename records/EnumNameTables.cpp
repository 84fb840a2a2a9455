/*
 * Linear searches turn an enumerated number into its wire text and back, or turn one number of a
 * pair into the other, over the constant tables defined below them. The lookups take the table as
 * an argument and keep no state, so the caller must pass the table that belongs to the field: the
 * text "Device" exists in two tables and "Undefined" in many. Matching goes by the row's stored
 * number, not by its position, so row order matters only where two rows share a key. The header
 * declares each array with a fixed bound, so adding or removing a row here must change that bound
 * too or the build fails.
 */
#include "records/EnumNameTables.h"

// Unknown numbers give null rather than a placeholder text, so a caller has to test the result
// before using it as a string. The pointer refers to a literal and stays valid for the whole run.
const char16_t* FindEnumName(std::span<const SEnumName> table, int32_t value) {
    for (const SEnumName& row : table) {
        if (row.Value == value) return row.Name;
    }
    return nullptr;
}

// The row type of the table selects this overload. With g_CompressionAlgorithms, number 2 stops at
// the "PCMU" row and never reaches "G711", while 3 matches no row and gives null.
const char16_t* FindEnumName(std::span<const SCompressionAlgorithm> table, int32_t value) {
    for (const SCompressionAlgorithm& row : table) {
        if (row.Value == value) return row.Name;
    }
    return nullptr;
}

// Because `value` is untouched on failure, a caller can preload it with a default and ignore the
// result, or use the result to tell an unknown text from a real 0.
bool FindEnumValue(std::span<const SEnumName> table, std::u16string_view name, int32_t& value) {
    for (const SEnumName& row : table) {
        // The null test must come first: comparing a string view with a null pointer would read
        // through that pointer to find its length.
        if (row.Name != nullptr && name == row.Name) {
            value = row.Value;
            return true;
        }
    }
    return false;
}

// Reading is more tolerant than writing here. "G711" gives 2, and FindEnumName then turns 2 into
// "PCMU", so a text that is read and written again can change while its number stays the same.
bool FindEnumValue(std::span<const SCompressionAlgorithm> table, std::u16string_view name, int32_t& value) {
    for (const SCompressionAlgorithm& row : table) {
        if (row.Name != nullptr && name == row.Name) {
            value = row.Value;
            return true;
        }
    }
    return false;
}

// Gives the whole row, for callers that need the media kind or payload type along with the name.
// The result points into the static table and is not owned by the caller. Number 0 yields the
// "Undefined" row, not null.
const SCompressionAlgorithm* FindCompressionAlgorithm(int32_t value) {
    // The array is defined further down; the loop compiles because the header's declaration
    // already states its bound.
    for (const SCompressionAlgorithm& row : g_CompressionAlgorithms) {
        if (row.Value == value) return &row;
    }
    return nullptr;
}

// For g_CommandAccessLevels, command type 97 gives 2, while 58 has no row and gives false with
// `second` unchanged. The default for such a type is not applied here, so the caller has to supply
// it.
bool FindPairSecond(std::span<const SEnumPair> table, int32_t first, int32_t& second) {
    for (const SEnumPair& row : table) {
        if (row.First == first) {
            second = row.Second;
            return true;
        }
    }
    return false;
}

// The reverse direction is unambiguous only when the second column has no repeats, as in
// g_StorageHostTypeRoles. In g_CommandAccessLevels many types share a level, so asking for 5 would
// give just the first of them, type 1.
bool FindPairFirst(std::span<const SEnumPair> table, int32_t second, int32_t& first) {
    for (const SEnumPair& row : table) {
        if (row.Second == second) {
            first = row.First;
            return true;
        }
    }
    return false;
}

// The rows below travel on the wire: names are written and matched exactly as they stand here,
// irregular capitals included.

const SEnumName g_CommandTypeNames[] = {
    {0, u"Undefined"},
    {1, u"Start Streaming"},
    {2, u"Stop Streaming"},
    {3, u"Set Bit Rate"},
    {4, u"Set Frame Rate"},
    {5, u"Set Image Size"},
    {6, u"Set Channel Name"},
    {7, u"Set Device Name"},
    {8, u"Set Interlace"},
    {9, u"Set Sample Rate"},
    {10, u"Set Number of Channels"},
    {11, u"Set Channel Attributes"},
    {12, u"Set Port Value"},
    {13, u"Start Recording"},
    {14, u"Stop Recording"},
    {15, u"Set Output Port Name"},
    {16, u"Set Input Port Name"},
    {17, u"Restart Machine"},
    {18, u"Enable Channel"},
    {19, u"Restart Channel"},
    {20, u"Refresh Encoder"},
    {21, u"Move Camera"},
    {22, u"Save Camera Location"},
    {23, u"Move Camera To Location"},
    {24, u"Zoom Camera"},
    {25, u"Set Camera Location Name"},
    {26, u"Empty Locations List"},
    {27, u"Focus"},
    {28, u"Set Iris"},
    {29, u"Display Camera Menu"},
    {30, u"Go to preset number"},
    {31, u"Set camera preset name"},
    {32, u"Remove camera preset"},
    {33, u"Empty camera presets list"},
    {34, u"Set default camera location"},
    {35, u"Get Recordings List"},
    {36, u"Initialize Playback"},
    {37, u"Close Playback"},
    {38, u"Start Playback"},
    {39, u"Stop Playback"},
    {40, u"Set Playback Position"},
    {41, u"Pause Playback"},
    {42, u"Playback Set Alive"},
    {43, u"Set Playback Frame Rate"},
    {44, u"Rename Recording"},
    {45, u"Delete Recording"},
    {46, u"Start Streaming Multiple Channels"},
    {47, u"Set Maximal Packet Data Size"},
    {48, u"Restart Controller"},
    {49, u"Set Phone Text Message"},
    {50, u"Set Target Phone Entry"},
    {51, u"Remove Target Phone Entry"},
    {52, u"Enable Sending Phone Text Messages"},
    {53, u"Get Access Level"},
    {54, u"Set Time"},
    {55, u"Attach Audio Channel To Video"},
    {56, u"Set Default Channel Index"},
    {57, u"Delete Directory"},
    {58, u"Send Media Headers"},
    {59, u"Request File Content"},
    {60, u"Request Diagnostic Information"},
    {61, u"Send SMS"},
    {62, u"Add User Event"},
    {63, u"Send SMS On Contact Alarm"},
    {64, u"Send SMS On Motion Detection"},
    {65, u"Send SMS On Location Event"},
    {66, u"Send SMS On Low Battery Event"},
    {67, u"Send SMS On Temperature Event"},
    {68, u"Send SMS On Storage Event"},
    {69, u"Set Distance Trigger"},
    {70, u"Set VMD Rectangle"},
    {71, u"Set Channel Control Value"},
    {72, u"Set Playback Speed"},
    {73, u"Send Image SMS"},
    {74, u"Set minimal time between messages"},
    {75, u"Web Service Get"},
    {76, u"Web Service Post"},
    {77, u"Web Service Continue"},
    {78, u"Set Restart Period"},
    {79, u"Text Message"},
    {80, u"Set Media Output Stream"},
    {81, u"Delete Media Output Stream"},
    {82, u"Delete all media output streams"},
    {83, u"Set Dynamic Port Value"},
    {84, u"Set VMD Output Port"},
    {85, u"Sleep Minutes"},
    {86, u"Sleep Until"},
    {87, u"Sleep Indefinitely"},
    {88, u"Set VMD Spacial Threshold"},
    {89, u"Set VMD Light Threshold"},
    {90, u"Enable VMD"},
    {91, u"Set Camera Power Output Port"},
    {92, u"Set Minimal Partial Battery Power"},
    {93, u"Playback Next Media File"},
    {94, u"Set Minimum Temperature"},
    {95, u"Set Maximum Temperature"},
    {96, u"Set Playback Time"},
    {97, u"Allow User Device Access"},
    {98, u"Call Request"},
    {99, u"Resend playback packet"},
    {100, u"Set Encoder Control Value"},
    {101, u"Clone media section"},
    {102, u"Set video frame rotation"},
    {103, u"Initialize Abstract Playback"},
    {104, u"Set Timezone"},
    {105, u"Set Geo-fences"},
    {106, u"Set baud rate"},
    {107, u"Connect"},
    {108, u"Disconnect"},
    {109, u"Send"},
    {110, u"Connect Control"},
    {111, u"Disconnect Control"},
    {112, u"Send Control"},
    {113, u"Get Self Image Update"},
    {114, u"Stop all streams"},
};

// Command types 0 and 58 have no row, which is why there are two fewer rows than command names. No
// row requires level 4. A new command type that is left out here falls under the strictest level,
// so a forgotten row denies access instead of granting it.
const SEnumPair g_CommandAccessLevels[] = {
    {1, 5},
    {2, 5},
    {3, 7},
    {4, 7},
    {5, 7},
    {6, 8},
    {7, 8},
    {8, 7},
    {9, 7},
    {10, 7},
    {11, 7},
    {12, 6},
    {13, 6},
    {14, 6},
    {15, 8},
    {16, 8},
    {17, 8},
    {18, 8},
    {19, 5},
    {20, 5},
    {21, 6},
    {22, 6},
    {23, 6},
    {24, 6},
    {25, 6},
    {26, 6},
    {27, 6},
    {28, 6},
    {29, 6},
    {30, 6},
    {31, 6},
    {32, 6},
    {33, 6},
    {34, 6},
    {35, 5},
    {36, 5},
    {37, 5},
    {38, 5},
    {39, 5},
    {40, 5},
    {41, 5},
    {42, 5},
    {43, 5},
    {44, 6},
    {45, 6},
    {46, 5},
    {47, 8},
    {48, 8},
    {49, 8},
    {50, 8},
    {51, 8},
    {52, 8},
    {53, 3},
    {54, 8},
    {55, 6},
    {56, 6},
    {57, 6},
    {59, 5},
    {60, 8},
    {61, 6},
    {62, 6},
    {63, 8},
    {64, 8},
    {65, 8},
    {66, 8},
    {67, 8},
    {68, 8},
    {69, 6},
    {70, 6},
    {71, 6},
    {72, 5},
    {73, 6},
    {74, 8},
    {75, 8},
    {76, 8},
    {77, 8},
    {78, 8},
    {79, 6},
    {80, 8},
    {81, 8},
    {82, 8},
    {83, 6},
    {84, 6},
    {85, 8},
    {86, 8},
    {87, 8},
    {88, 6},
    {89, 6},
    {90, 6},
    {91, 8},
    {92, 6},
    {93, 5},
    {94, 8},
    {95, 8},
    {96, 5},
    {97, 2},
    {98, 6},
    {99, 5},
    {100, 6},
    {101, 6},
    {102, 6},
    {103, 5},
    {104, 8},
    {105, 6},
    {106, 7},
    {107, 6},
    {108, 6},
    {109, 6},
    {110, 8},
    {111, 8},
    {112, 8},
    {113, 5},
    {114, 5},
};

// The numbers form a ranking, since levels are compared by size: a holder of 6 "Active" may use a
// command that needs 5 but not one that needs 7. Inserting or renumbering a level would change the
// outcome of those comparisons.
const SEnumName g_AccessLevelNames[] = {
    {0, u"Undefined"},
    {1, u"Forbidden"},
    {2, u"Searchable"},
    {3, u"Aware"},
    {4, u"Location Aware"},
    {5, u"Passive"},
    {6, u"Active"},
    {7, u"Advanced"},
    {8, u"Administrative"},
};

// Numbers 1 and 2 mean video and audio, in agreement with MediaKind in g_CompressionAlgorithms.
// g_FileKindNames has them the other way round, so the two kinds of number can't be exchanged.
const SEnumName g_MediaTypeNames[] = {
    {0, u"Undefined"},
    {1, u"Video"},
    {2, u"Audio"},
    {3, u"Playback Video"},
    {4, u"Playback Audio"},
    {5, u"Mixed"},
    {6, u"Video Out"},
    {7, u"Audio Out"},
    {8, u"End Of Stream"},
    {9, u"ECG Stream"},
    {10, u"Diagnostic Stream"},
    {11, u"General"},
    {12, u"Temperature"},
    {13, u"Serial Port"},
    {14, u"Serial Port Out"},
};

// Some texts also occur among the command types under other numbers: "Move Camera" is 13 here and
// 21 there, "Zoom Camera" 14 and 24. A permission number therefore can't be used as a command
// type.
const SEnumName g_CommandPermissionNames[] = {
    {0, u"Undefined"},
    {1, u"Watch Video"},
    {2, u"Hear Audio"},
    {3, u"Set Video Parameters"},
    {4, u"Set Audio Parameters"},
    {5, u"Naming"},
    {6, u"Enabling"},
    {7, u"Set Port Values"},
    {8, u"Record Video"},
    {9, u"Record Audio"},
    {10, u"Reset Device"},
    {11, u"Reset Video"},
    {12, u"Reset Audio"},
    {13, u"Move Camera"},
    {14, u"Zoom Camera"},
    {15, u"Save Camera Location"},
    {16, u"Reset Camera Locations"},
    {17, u"Playback"},
    {18, u"Modify Recordings"},
    {19, u"Set SMS Parameters"},
    {20, u"Set Misc Parameters"},
    {21, u"Broadcast Video"},
    {22, u"Broadcast Audio"},
    {23, u"View Location"},
    {24, u"View Signal"},
    {25, u"Add Events"},
    {26, u"View Battery Status"},
    {27, u"View Time Alive"},
    {28, u"View Events"},
    {29, u"View Log"},
    {30, u"View Motion Sensing"},
    {31, u"View File Transfers"},
};

// Wire text for what a storage is used for. An unlisted number has no text, not even "Undefined",
// which belongs to 0 alone.
const SEnumName g_StoragePurposeNames[] = {
    {0, u"Undefined"},
    {1, u"Recording"},
    {2, u"Software Update"},
    {3, u"Downloads"},
};

// Rows run downwards and there is no 0, so indexing by the number would give the wrong role:
// position 0 holds 3 "Local". A role of 0 has no name and a lookup gives null.
const SEnumName g_MachineRoleNames[] = {
    {3, u"Local"},
    {2, u"Server"},
    {1, u"Device"},
};

// These texts differ from those of the machine roles even where the numbers agree: 2 is "Node"
// here and "Server" there, 3 is "Monitor" here and "Local" there.
const SEnumName g_StorageHostTypeNames[] = {
    {0, u"Undefined"},
    {1, u"Device"},
    {2, u"Node"},
    {3, u"Monitor"},
};

// Audio comes before video here, 1 and 2, the reverse of g_MediaTypeNames. Converting between them
// needs an explicit mapping, not a cast.
const SEnumName g_FileKindNames[] = {
    {0, u"Undefined"},
    {1, u"Audio File"},
    {2, u"Video File"},
    {3, u"Mixed File"},
    {4, u"Files Folder"},
    {5, u"Locations Log"},
    {6, u"JPEG Image File"},
    {7, u"Events Log"},
    {8, u"Debug Log"},
    {9, u"Transfers List"},
    {10, u"Modem Diagnostic Log"},
};

// Number 0 is written "Any" in this table, so the text "Undefined" is not recognised for a file
// format.
const SEnumName g_RecordingFileFormatNames[] = {
    {0, u"Any"},
    {1, u"Raw"},
    {2, u"FLV"},
    {3, u"AVI"},
    {4, u"MP4"},
    {5, u"WAV"},
};

// As with file formats, 0 travels as "Any" and "Undefined" matches nothing.
const SEnumName g_TransportProtocolNames[] = {
    {0, u"Any"},
    {1, u"TCP"},
    {2, u"UDP"},
};

// Each number occurs once in either column, so the table can be searched both ways without loss.
// Host type 0 has no row, and FindPairSecond reports false for it.
const SEnumPair g_StorageHostTypeRoles[] = {
    {1, 1},
    {3, 3},
    {2, 2},
};

// The payload type of "Undefined" is -1 because 0 is a real RTP payload type, that of PCMU. Values
// from 96 up lie in RTP's dynamic range, where the number alone doesn't identify the codec to a
// peer. The order of the two rows numbered 2 decides which text is written; swapping them would
// put "G711" on the wire.
const SCompressionAlgorithm g_CompressionAlgorithms[] = {
    {0, 0, -1, u"Undefined"},
    {1, 2, 8, u"PCMA"},
    {2, 2, 0, u"PCMU"},
    {2, 2, 0, u"G711"},
    {4, 2, 10, u"PCM"},
    {5, 2, 96, u"AAC"},
    {6, 1, 26, u"JPEG"},
    {7, 1, 97, u"H264"},
    {8, 1, 98, u"VP8"},
    {9, 1, 99, u"VP9"},
    {10, 1, 100, u"HEVC"},
};

// Numbers are contiguous from 0. Appending a kind keeps the existing numbers and texts stable for
// peers; reusing a number would make older peers show the wrong kind.
const SEnumName g_ApplicationKindNames[] = {
    {0, u"Undefined"},
    {1, u"Relay Server"},
    {2, u"Desktop Monitor"},
    {3, u"Capture Device"},
    {4, u"Web Monitor"},
    {5, u"Mobile Monitor"},
    {6, u"Configuration Utility"},
    {7, u"Camera Device"},
    {8, u"Tracker Device"},
    {9, u"Sensor Gateway"},
    {10, u"Recording Server"},
    {11, u"Playback Client"},
    {12, u"Media Gateway"},
    {13, u"Push Service"},
    {14, u"File Server"},
    {15, u"Diagnostics Tool"},
    {16, u"Embedded Device"},
    {17, u"Service Agent"},
};

// "Other" is an ordinary row, not a fallback: an unrecognised platform text makes FindEnumValue
// return false and does not become 26.
const SEnumName g_PlatformNames[] = {
    {0, u"Undefined"},
    {1, u"Windows x86"},
    {2, u"Windows x64"},
    {3, u"Windows ARM"},
    {4, u"Windows CE"},
    {5, u"Windows Mobile"},
    {6, u"Linux x86"},
    {7, u"Linux x64"},
    {8, u"Linux ARM"},
    {9, u"Linux ARM64"},
    {10, u"Linux MIPS"},
    {11, u"Android ARM"},
    {12, u"Android ARM64"},
    {13, u"Android x86"},
    {14, u"iOS"},
    {15, u"macOS x64"},
    {16, u"macOS ARM64"},
    {17, u"FreeBSD"},
    {18, u"Raspberry Pi"},
    {19, u"OpenWrt"},
    {20, u"uClinux"},
    {21, u"FreeRTOS"},
    {22, u"Symbian"},
    {23, u"BlackBerry"},
    {24, u"Web Browser"},
    {25, u"Java"},
    {26, u"Other"},
};
