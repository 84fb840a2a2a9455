// The tracker report parser. Field positions count the texts between commas from 0 after the
// prefix ("*HQ," or "imei:"); the final terminator ("#" or ";") is not part of the last field.
#include "connection/TrackerMessage.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t kMaxMinutesLength = 19;  // characters of the minutes of a coordinate

// The fields of one report body: up to `kMaxFields` views, the rest of the body not looked at.
struct SFields {
    // A text with n commas has n + 1 fields. The array is sized by the HQ form's limit, so a limit
    // passed to `Split` must not exceed `kMaxHQCommas`, or the writes run past its end.
    static constexpr int32_t kMaxFields = STrackerMessage::kMaxHQCommas + 1;
    std::string_view aField[kMaxFields];
    int32_t iCommas = 0;  // commas counted (at most the form's limit)

    // Splits `body` at its first `iMaxCommas` commas.
    void Split(std::string_view body, int32_t iMaxCommas) {
        iCommas = 0;
        size_t start = 0;
        for (;;) {
            const size_t comma = body.find(',', start);
            // At the limit the last field still ends at the next comma instead of taking in the
            // rest: "a,b,c,d" with a limit of 2 gives "a", "b", "c" and `iCommas` 2.
            if (comma == std::string_view::npos || iCommas == iMaxCommas) {
                const size_t end = comma == std::string_view::npos ? body.size() : comma;
                aField[iCommas] = body.substr(start, end - start);
                return;
            }
            aField[iCommas] = body.substr(start, comma - start);
            ++iCommas;
            start = comma + 1;
        }
    }
    // A field past the last one split reads as empty, which the number, time and position readers
    // refuse, so an absent field needs no test of its own.
    std::string_view Get(int32_t i) const { return i <= iCommas ? aField[i] : std::string_view(); }
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool AllDigits(std::string_view field) {
    for (const char c : field) {
        if (!IsDigit(c)) return false;
    }
    // An empty field has no wrong character but is not a number either.
    return !field.empty();
}

// The number of `iCount` (at most 9) digits at the start of `field`, or -1 when they are not all
// digits.
int32_t ReadDigits(std::string_view field, size_t iCount) {
    // Nine digits are the most that cannot overflow: 999999999 still fits in an int32_t.
    // Characters after the first `iCount` are not looked at; callers that mind must check the
    // size.
    if (field.size() < iCount || iCount > 9) return -1;
    int32_t iValue = 0;
    for (size_t i = 0; i < iCount; ++i) {
        if (!IsDigit(field[i])) return -1;
        iValue = iValue * 10 + (field[i] - '0');
    }
    return iValue;
}

// A field of 1 to `iMaxDigits` digits and nothing else; -1 otherwise.
int32_t ReadSmallNumber(std::string_view field, size_t iMaxDigits) {
    if (field.empty() || field.size() > iMaxDigits) return -1;
    return ReadDigits(field, field.size());
}

// Minutes of a coordinate: digits with at most one '.', at least one digit, at most 19 characters.
bool ReadMinutes(std::string_view text, double* pMinutes) {
    if (text.empty() || text.size() > kMaxMinutesLength) return false;
    bool bDot = false;
    bool bDigit = false;
    for (const char c : text) {
        if (c == '.') {
            if (bDot) return false;
            bDot = true;
        } else if (IsDigit(c)) {
            bDigit = true;
        } else {
            return false;
        }
    }
    // A lone "." stops here, while "5." and ".5" pass.
    if (!bDigit) return false;
    // A view has no terminator, and `strtod` needs one, hence the copy. The length check above
    // guarantees room for the text and the '\0'.
    char szBuffer[kMaxMinutesLength + 1];
    std::memcpy(szBuffer, text.data(), text.size());
    szBuffer[text.size()] = '\0';
    *pMinutes = std::strtod(szBuffer, nullptr);
    return true;
}

// A coordinate of `iDegreeDigits` digits of degrees followed by decimal minutes.
bool ReadCoordinate(std::string_view field, size_t iDegreeDigits, double* pDegrees) {
    const int32_t iDegrees = ReadDigits(field, iDegreeDigits);
    double dMinutes = 0.0;
    // The degrees are tested first because `substr` throws when the field is shorter than
    // `iDegreeDigits`. With 2 degree digits, "2232.9806" gives 22 + 32.9806 / 60 = 22.54968.
    if (iDegrees < 0 || !ReadMinutes(field.substr(iDegreeDigits), &dMinutes)) return false;
    *pDegrees = iDegrees + dMinutes / 60.0;
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so that a leap day is the last day of its year and the month
    // formula need not know about it.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // The month term counts the days before the month from 1 March: April is month 1, (153 + 2) /
    // 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. For 1970-01-01 the year becomes 1969: era 4, yoe 369, doy 306,
    // doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool IsPrintableId(std::string_view id) {
    if (id.empty() || id.size() > STrackerMessage::kMaxIdLength) return false;
    for (const char c : id) {
        // Bytes from 0x80 up are refused whether char is signed (negative, so below ' ') or
        // unsigned (above '~').
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

}  // namespace

namespace {

// The field readers. Each checks its field(s) and leaves the message unchanged when a check fails.
struct SFieldReaders {
    STrackerMessage& m;

    void Time(std::string_view field, bool bFillClock) {
        const int32_t iHour = ReadDigits(field, 2);
        // `substr` throws for a start beyond the end, so the start is clamped; a short field then
        // yields an empty view and -1.
        const int32_t iMinute = ReadDigits(field.substr(field.size() >= 2 ? 2 : field.size()), 2);
        const int32_t iSecond = ReadDigits(field.substr(field.size() >= 4 ? 4 : field.size()), 2);
        if (field.size() < 6 || iHour < 0 || iMinute < 0 || iSecond < 0) return;
        // The clock fields feed `Date` and `BuildReply`. Without them only the second of the day
        // is stored.
        if (bFillClock) {
            m.iHour = iHour;
            m.iMinute = iMinute;
            m.iSecond = iSecond;
        }
        // Seconds since midnight, "123519" giving 45319, until a successful `Date` replaces them
        // with a full time.
        m.dwTime = static_cast<uint32_t>(iHour * 3600 + iMinute * 60 + iSecond);
        m.dwFlags |= STrackerMessage::tfTime;
    }

    void Date(std::string_view field) {
        if (field.size() < 6) return;
        const int32_t iDay = ReadDigits(field, 2);
        const int32_t iMonth = ReadDigits(field.substr(2), 2);
        const int32_t iYear = ReadDigits(field.substr(4), 2);
        if (iDay < 0 || iMonth < 0 || iYear < 0) return;
        m.iDay = iDay;
        m.iMonth = iMonth;
        m.iYear = 2000 + iYear;
        if (iMonth >= 1 && iMonth <= 12) {
            const int64_t llDays = DaysFromCivil(m.iYear, iMonth, iDay);
            // Uses the clock `Time` stored, so `Time` must run first; run afterwards, it would
            // overwrite the result with the second of the day. If `Time` refused its field, the
            // clock is still 0 from `Reset` and the date counts from midnight. "010124" after
            // "123519" gives 19723 * 86400 + 45319 = 1704112519.
            const int64_t llSeconds = llDays * 86400 + m.iHour * 3600 + m.iMinute * 60 + m.iSecond;
            m.dwTime = static_cast<uint32_t>(llSeconds);
        } else {
            m.dwTime = 0;
        }
        m.dwFlags |= STrackerMessage::tfTime;
    }

    // Latitude, hemisphere, longitude, hemisphere from fields `iFirst` .. `iFirst` + 3.
    void Position(const SFields& fields, int32_t iFirst) {
        const std::string_view latHemisphere = fields.Get(iFirst + 1);
        const std::string_view lonHemisphere = fields.Get(iFirst + 3);
        // Both coordinates are read into locals, so a bad longitude does not leave a new latitude
        // in the message.
        double dLatitude = 0.0;
        double dLongitude = 0.0;
        if (latHemisphere.size() != 1 || lonHemisphere.size() != 1) return;
        if (!ReadCoordinate(fields.Get(iFirst), 2, &dLatitude)) return;
        if (!ReadCoordinate(fields.Get(iFirst + 2), 3, &dLongitude)) return;
        if (latHemisphere[0] == 'S' || latHemisphere[0] == 's') dLatitude = -dLatitude;
        if (lonHemisphere[0] == 'W' || lonHemisphere[0] == 'w') dLongitude = -dLongitude;
        m.dLatitude = dLatitude;
        m.dLongitude = dLongitude;
        m.dwFlags |= STrackerMessage::tfPosition;
    }

    // A validity field that is exactly "A", then the four position fields.
    void ValidPosition(const SFields& fields, int32_t iValidity) {
        if (fields.Get(iValidity) != "A") return;
        Position(fields, iValidity + 1);
    }

    void Battery(std::string_view field) {
        const int32_t iValue = ReadSmallNumber(field, 3);
        if (iValue < 0) return;
        m.dBattery = iValue / 100.0;
        m.dwFlags |= STrackerMessage::tfBattery;
    }

    void Signal(std::string_view field) {
        const int32_t iValue = ReadSmallNumber(field, 2);
        if (iValue < 0) return;
        // 31 becomes 1.0; two digits reach 99, so the result can exceed 1.0.
        m.dSignal = iValue / 31.0;
        m.dwFlags |= STrackerMessage::tfSignal;
    }

    void Count(std::string_view field) {
        const int32_t iValue = ReadSmallNumber(field, 3);
        if (iValue < 0) return;
        m.iCount = iValue;
        m.dwFlags |= STrackerMessage::tfCount;
    }
};

}  // namespace

// The readers write only on success, so values from an earlier report would survive without this.
// `dwFlags` tells which values the new report supplied.
void STrackerMessage::Reset() {
    iKind = tkNone;
    strId.clear();
    dwFlags = 0;
    dwTime = 0;
    iCount = 0;
    dLatitude = dLongitude = dReserved = dBattery = dSignal = 0.0;
    iYear = iMonth = iDay = iHour = iMinute = iSecond = 0;
}

bool STrackerMessage::Parse(const char* pText, int32_t iLength) {
    Reset();
    if (pText == nullptr || iLength < 1 || iLength > kMaxTextLength) return false;
    // The order of the two forms does not matter to the result: one starts with a digit or
    // "imei:", the other with "*HQ,", so no text matches both.
    if (ParseIMEI(pText, iLength)) {
        iKind = tkIMEI;
        return true;
    }
    if (ParseHQ(pText, iLength)) {
        iKind = tkHQ;
        return true;
    }
    iKind = tkNone;
    return false;
}

bool STrackerMessage::ParseIMEI(const char* pText, int32_t iLength) {
    const std::string_view text(pText, static_cast<size_t>(iLength));
    // The short form is 15 digits and ";": it carries the id alone, and no flag is set.
    if (text.size() == 16 && text[15] == ';' && AllDigits(text.substr(0, 15))) {
        strId.assign(text.substr(0, 15));
        return true;
    }
    // Seven characters are the prefix, an id of at least one character and ";". The 6 taken off
    // below are the prefix and the terminator.
    if (text.size() < 7 || text.substr(0, 5) != "imei:" || text.back() != ';') return false;
    SFields fields;
    fields.Split(text.substr(5, text.size() - 6), kMaxIMEICommas);
    if (!IsPrintableId(fields.Get(0))) return false;
    strId.assign(fields.Get(0));
    // The id is already stored here, so after a failed parse `strId` may be filled; the return
    // value and `iKind` decide whether the message counts.
    if (fields.iCommas < 11) return false;
    // A report whose field 4 does not begin with 'F' is accepted for its id alone, without time or
    // position.
    if (fields.Get(4).empty() || fields.Get(4)[0] != 'F') return true;
    SFieldReaders readers{*this};
    readers.Time(fields.Get(5), false);
    readers.Position(fields, 7);  // field 6 (validity) is not checked in this form
    return true;
}

bool STrackerMessage::ParseHQ(const char* pText, int32_t iLength) {
    const std::string_view text(pText, static_cast<size_t>(iLength));
    if (text.size() < 5 || text.substr(0, 4) != "*HQ," || text.back() != '#') return false;
    SFields fields;
    fields.Split(text.substr(4, text.size() - 5), kMaxHQCommas);
    if (!IsPrintableId(fields.Get(0))) return false;
    strId.assign(fields.Get(0));
    int32_t iVersion = -1;
    const std::string_view kind = fields.Get(1);
    // Only the first digit after 'V' counts. Other kinds keep -1 and can still match "LINK" below.
    if (kind.size() >= 2 && kind[0] == 'V' && IsDigit(kind[1])) iVersion = kind[1] - '0';
    SFieldReaders readers{*this};
    if (iVersion == 1 && fields.iCommas >= 11) {
        readers.Time(fields.Get(2), true);
        readers.Date(fields.Get(10));
        readers.ValidPosition(fields, 3);
        return true;
    }
    if (iVersion == 4 && fields.iCommas >= 15 && fields.Get(2) == "CK") {
        readers.Signal(fields.Get(3));
        readers.Count(fields.Get(4));
        readers.Battery(fields.Get(5));
        readers.ValidPosition(fields, 7);
        // `Time` comes before `Date`, which builds on the clock. Field 14 is the highest one read,
        // within the 15 commas required above.
        readers.Time(fields.Get(6), true);
        readers.Date(fields.Get(14));
        return true;
    }
    if (fields.iCommas >= 9 && kind == "LINK") {
        readers.Time(fields.Get(2), true);
        readers.Date(fields.Get(8));
        readers.Battery(fields.Get(5));
        return true;
    }
    return false;
}

void STrackerMessage::BuildReply(std::string* pReply) const {
    if (pReply == nullptr) return;
    char szTime[16];
    // The remainders keep each part to two digits. A report without a readable time is answered
    // with "000000"; id "77" at 12:35:19 gives "*HQ,77,CK,123519#".
    std::snprintf(szTime, sizeof(szTime), "%02d%02d%02d", iHour % 100, iMinute % 100, iSecond % 100);
    *pReply = "*HQ," + strId + ",CK," + szTime + "#";
}
