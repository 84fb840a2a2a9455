#pragma once
#include <cstdint>
#include <string>

// One GPS tracker report, parsed from its ASCII text. Two families are understood:
//   "*HQ,<id>,V1,hhmmss,A,ddmm.mmmm,N,dddmm.mmmm,E,speed,course,ddmmyy,...#"   (kind 1, also V4 "CK"
//   reports and "LINK" reports) and
//   "imei:<id>,keyword,date,phone,F,hhmmss.sss,A,ddmm.mmmm,N,dddmm.mmmm,E,...;" (kind 2), or a bare
//   "<15 digits>;" (kind 2, id only).
// The text comes from unauthenticated peers: every length and number is bounded (at most
// kMaxTextLength bytes, an id of at most kMaxIdLength printable characters, fields of fixed digit
// counts), and a text that does not fit is refused.
//
// A plain value type; not thread-safe (one parser per conversation or datagram).
struct STrackerMessage {
    static constexpr int32_t kMaxTextLength = 4096;  // bytes of one report, terminator included
    static constexpr size_t kMaxIdLength = 32;       // characters of a tracker id (IMEIs have 15)
    static constexpr int32_t kMaxHQCommas = 20;      // commas of an "*HQ," text that are looked at
    static constexpr int32_t kMaxIMEICommas = 12;    // commas of an "imei:" text that are looked at

    enum EKind : int32_t { tkNone = 0, tkHQ = 1, tkIMEI = 2 };
    // Bits of `dwFlags`: which values the text carried.
    enum EFlags : uint32_t {
        tfPosition = 0x1,
        tfTime = 0x2,
        tfBattery = 0x8,
        tfSignal = 0x10,
        tfCount = 0x20,
    };

    int32_t iKind = tkNone;
    std::string strId;      // the tracker's id (its IMEI)
    std::string strSecond;  // not written by the parser
    uint32_t dwFlags = 0;
    uint32_t dwTime = 0;  // seconds since 1970-01-01 UTC when a date was read, else seconds of the day
    int32_t iCount = 0;
    double dLatitude = 0.0;   // degrees, south negative
    double dLongitude = 0.0;  // degrees, west negative
    double dReserved = 0.0;
    double dBattery = 0.0;  // battery field / 100
    double dSignal = 0.0;   // signal field / 31
    int32_t iYear = 0;
    int32_t iMonth = 0;
    int32_t iDay = 0;
    int32_t iHour = 0;
    int32_t iMinute = 0;
    int32_t iSecond = 0;

    // Kind, id, flags, numbers and date and time to zero / empty.
    void Reset();
    // Parses `iLength` bytes at `pText` (not NUL-terminated): the "imei:" form first, then "*HQ,".
    // True with iKind 1 or 2 when one accepts the text; false with iKind 0 otherwise (also for a null
    // text, a length outside 1..kMaxTextLength, or an id that is empty, too long or not printable).
    // Never reads outside the given bytes.
    bool Parse(const char* pText, int32_t iLength);
    // The acknowledgement of an "*HQ," report: "*HQ," id ",CK," hhmmss "#" with the parsed time of day.
    void BuildReply(std::string* pReply) const;

  private:
    bool ParseIMEI(const char* pText, int32_t iLength);
    bool ParseHQ(const char* pText, int32_t iLength);
};
