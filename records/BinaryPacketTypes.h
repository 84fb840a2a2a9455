#pragma once
#include <cstdint>

// Type numbers of the binary packets (the byte at offset 3 of every packet). Numbers without a name
// (3, 12, 30) have no layout; 56 to 61 and 67 are tags the relay core gives pool packets that it uses
// as receive or work buffers: they are never written with fields and the parser rejects them.
enum EBinaryPacketType : uint32_t {
    bptVideo = 1,
    bptAudio = 2,
    bptValue4 = 4,
    bptValue5 = 5,
    bptPlaybackVideo = 6,
    bptPlaybackAudio = 7,
    bptValues8 = 8,
    bptEmpty9 = 9,
    bptConnectionToken = 10,
    bptSendRequest = 11,
    bptMessage = 13,
    bptNodeFileBlock = 14,
    bptDeviceFileBlock = 15,
    bptEchoRequest = 16,
    bptEchoReply = 17,
    bptContextMessage = 18,
    bptLocation = 19,
    bptDeviceFlag = 20,
    bptAudioOut = 21,
    bptDeviceFileStop = 22,
    bptDeviceFileBlocksReady = 23,
    bptNodeFileBlocksReady = 24,
    bptPing = 25,
    bptPong = 26,
    bptDeviceValue = 27,
    bptBattery = 28,
    bptLocationTimed = 29,
    bptDeviceMinutes = 31,
    bptPlaybackLocation = 32,
    bptFileChunkRequest = 33,
    bptDeviceChannelValues = 34,
    bptLocationExtended = 35,
    bptDeviceShortData = 36,
    bptFileBlockRequest = 37,
    bptPlaybackEnd = 38,
    bptECGStream = 39,
    bptStreamIndexTime = 40,
    bptResendRequest = 41,
    bptDiagnosticStream = 42,
    bptDeviceSignal = 43,
    bptStreamData = 44,
    bptStreamAck = 45,
    bptStreamReset = 46,
    bptStreamClientStart = 47,
    bptStreamServerStart = 48,
    bptStreamEnd = 49,
    bptVideoOut = 50,
    bptDeviceChannelValue = 51,
    bptTemperature = 52,
    bptStreamMultiAck = 53,
    bptStreamFeatures = 54,
    bptFileBlocksRequest = 55,
    bptStreamAlive = 62,
    bptSerialPort = 63,
    bptSerialPortOut = 64,
    bptForwardedToDevice = 65,
    bptForwardedFromDevice = 66,
};

// Pool status of a packet (`m_ebpsPacketStatus`). A packet moves Avail -> Lock (taken) -> Send Res. or
// Send Once (handed to a transport) -> Reserved (kept for resending) or Avail (back in the pool).
enum EBinaryPacketStatus : uint32_t {
    ebpsAvail = 0,
    ebpsLock = 1,
    ebpsSendReserved = 2,
    ebpsSendOnce = 3,
    ebpsReserved = 4,
};

// The display name of a status ("Avail", "Lock", "Send Res.", "Send Once", "Reserved"); "?" for any
// other value. Thread-safe; the text is static.
const char* GetBinaryPacketStatusName(uint32_t status);

// Results of SBinaryPacketFields::Parse, in the order the parser checks them.
enum EBinaryPacketParseResult : int32_t {
    bpprValid = 0,            // all members of the type set
    bpprTooShort = 1,         // under 5 bytes, or under the least length of a list type (9), 53 (12), 55 (27)
    bpprBadMagic = 2,         // bytes 0-2 are not "QVX"
    bpprBadVersion = 3,       // version byte is not 2
    bpprShorterThanFixed = 4, // shorter than the fixed length of its type
    bpprBadMonitorList = 5,   // monitor count of 51 or more, or the ids do not fit in the length
    bpprUnknownType = 6,      // outside 1 to 66, or 3, 12, 30, 56 to 61
    bpprPayloadMismatch = 7,  // the bytes behind the fixed fields differ from the declared payload length
    bpprShorterThanCounts = 8 // shorter than the fixed length computed with the received counts
};

// Wire constants of the format.
constexpr uint32_t kBinaryPacketHeaderLength = 5;    // "QVX", type, version
constexpr uint8_t kBinaryPacketVersion = 2;          // the only version written and accepted
constexpr uint32_t kBinaryPacketMaxMonitors = 50;    // a monitor list holds at most 50 ids
constexpr uint32_t kBinaryPacketFirstType = 1;       // type numbers with a layout lie in 1..66
constexpr uint32_t kBinaryPacketLastType = 66;
