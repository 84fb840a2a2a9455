#pragma once
#include <cstdint>

// Plain records that the typed creators of SBinaryPacketFields read and its typed readers fill.
// Pointers in them are not owned: a creator reads through them during the call, a reader sets them to
// point into the packet (valid while the packet and its buffer are unchanged).

// A live or recorded media packet (types 1, 2, 21, 39, 42, 50, 52, 63, 64 and 6, 7, 38).
struct SMediaPacketInfo {
    uint32_t m_dwDeviceID = 0;
    uint32_t m_dwMediaType = 0;  // media type number (1 Video, 2 Audio, 3 Playback Video, ...)
    uint32_t m_dwChannel = 0;
    uint32_t m_dwIndex = 0;
    uint32_t m_dwFlags = 0;
    uint64_t m_qwTimestamp = 0;
    const uint8_t* m_pPayload = nullptr;
    uint32_t m_dwPayloadLength = 0;
    uint32_t m_dwReserved1 = 0;  // set to 0 by the readers
    uint32_t m_dwReserved2 = 0;  // set to 0 by the readers
};

// A recorded media packet: the media fields plus the monitors it is addressed to and the four
// playback values (value 3 travels as a 32-bit field).
struct SPlaybackPacketInfo : SMediaPacketInfo {
    uint32_t m_dwMonitorCount = 0;
    const uint32_t* m_pMonitors = nullptr;
    uint32_t m_dwPlaybackValue1 = 0;
    uint32_t m_dwPlaybackValue2 = 0;
    uint32_t m_dwPlaybackValue3 = 0;
    uint32_t m_dwPlaybackValue4 = 0;
};

// A device location (types 19, 29, 35). Coordinates in degrees, altitude in metres.
struct SDeviceLocation {
    uint32_t m_dwDeviceID = 0;
    uint32_t m_dwFlags = 0;  // 0x10: extended (type 35); 0x2 or 0x4: timed (type 29); else type 19
    double m_dLatitude = 0.0;
    double m_dLongitude = 0.0;
    double m_dAltitude = 0.0;
    uint64_t m_qwTimestamp = 0;
    uint32_t m_dwAuxValue = 0;
    uint32_t m_dwAuxValue2 = 0;
    int32_t m_iIndex = -1;
    uint32_t m_dwReserved = 0;

    // Device id, flags, auxiliary values and the last word to 0, coordinates to 0.0, index to -1; the
    // timestamp keeps its value.
    void Reset() {
        m_dwDeviceID = 0;
        m_dwFlags = 0;
        m_dLatitude = m_dLongitude = m_dAltitude = 0.0;
        m_dwAuxValue = m_dwAuxValue2 = 0;
        m_iIndex = -1;
        m_dwReserved = 0;
    }
};

// A recorded location (type 32): the location plus the monitors, channel, playback value 4 and byte E.
struct SPlaybackLocationInfo : SDeviceLocation {
    uint32_t m_dwMonitorCount = 0;
    const uint32_t* m_pMonitors = nullptr;
    uint32_t m_dwChannel = 0;
    uint32_t m_dwPlaybackValue4 = 0;
    uint32_t m_dwByteE = 0;  // one byte on the wire, read as a signed byte
};

// A battery report (type 28). A travels in hundredths, B in ten-thousandths.
struct SBatteryInfo {
    uint32_t m_dwDeviceID = 0;
    uint32_t m_dwFlags = 0;
    uint32_t m_dwValueC = 0;
    double m_dValueA = 0.0;
    double m_dValueB = 0.0;

    void Clear() {
        m_dwDeviceID = m_dwFlags = m_dwValueC = 0;
        m_dValueA = m_dValueB = 0.0;
    }
};

// A request to resend `m_dwCount` packets from `m_dwFirstIndex` of one stream (type 41). Media type
// and channel travel as single bytes and are read as signed bytes.
struct SResendRequestInfo {
    uint32_t m_dwDeviceID = 0;
    uint32_t m_dwMediaType = 0;
    uint32_t m_dwChannel = 0;
    uint32_t m_dwFirstIndex = 0;
    uint32_t m_dwCount = 0;
};

// Device short data (type 36): up to 255 payload bytes with a value and four bytes.
struct SType36Info {
    uint32_t m_dwDeviceID = 0;
    uint32_t m_dwFlags = 0;
    uint32_t m_dwValue = 0;
    uint8_t m_byA = 0;
    uint8_t m_byB = 0;
    uint8_t m_byC = 0;
    uint8_t m_byD = 0;
    const uint8_t* m_pPayload = nullptr;
    uint32_t m_dwPayloadLength = 0;
};

// One channel value of a device (type 51). The reader sets the fourth word to 1.
struct SType51Info {
    uint32_t m_dwDeviceID = 0;
    uint32_t m_dwChannel = 0;
    uint32_t m_dwValue = 0;
    uint32_t m_dwFourth = 0;
};
