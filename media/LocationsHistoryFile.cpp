/*
 * Searches a text log forward for the last entry of a device at or before a given time. FindByTime
 * pulls lines through ReadLine, has them parsed, and keeps the best entry so far plus one entry
 * read too far ahead, so the next search can go on from there. This relies on the lines being in
 * time order. Lines are counted from the file's start, and that count tells whether a result is
 * the one returned before.
 */
#include "media/LocationsHistoryFile.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "foundation/DateTime.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"

namespace {

constexpr uint32_t kLocationFlagHeight = 0x01;
constexpr uint32_t kLocationFlagGlobalTime = 0x10;
constexpr uint32_t kLocationFlagFromHistory = 0x08;
constexpr size_t kLogTimeChars = 19;  // "YYYY/MM/DD hh:mm:ss"

// The text right after `key` in `text`, or an empty view (with `found` false) when the key is absent.
std::string_view ValueAfter(std::string_view text, std::string_view key, bool& found) {
    // The first occurrence counts, wherever it stands in the text, so the fields may come in any
    // order.
    const size_t at = text.find(key);
    found = at != std::string_view::npos;
    return found ? text.substr(at + key.size()) : std::string_view();
}

// The number must start right after the key, with no space or plus sign. Parsing stops at the
// first character that does not fit, so the next field may follow. An absent key gives empty text,
// which fails here and is reported as a missing field.
bool ParseInt32(std::string_view text, int32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end != text.data();
}

bool ParseFiniteDouble(std::string_view text, double& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts "inf" and "nan", hence the finite check.
    return error == std::errc() && end != text.data() && std::isfinite(value);
}

// `count` decimal digits at the start of `text` as a number; false when fewer digits follow.
bool ParseDigits(std::string_view text, size_t count, int32_t& value) {
    if (text.size() < count) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

ELocationLineResult ParseLocationsHistoryLine(const char* line, size_t length,
                                              SLocationsHistoryEntry& entry) {
    TRACE_FRAME("LHF::PL");
    if (length < kLogTimeChars + 1) return ellrTooShort;
    if (length + 2 > kMaxLocationLineBytes) return ellrTooLong;  // room for its CR LF
    // A UTF-8 byte yields at most one UTF-16 unit, so the 510 bytes let through above fit.
    char16_t wide[kMaxLocationLineBytes + 1];
    size_t errorPosition = 0;
    const size_t units = UTF8ToWideBuffer(line, length, wide, kMaxLocationLineBytes, &errorPosition);
    // An error position of -1 means that the whole line was valid.
    if (errorPosition != static_cast<size_t>(-1) || units < kLogTimeChars) return ellrNotUTF8;

    SDateTime local;
    if (!ParseDateTime(std::u16string(wide, kLogTimeChars), &local) || !local.IsValid() ||
        !LocalDateTimeToFileTime(local, &entry.qwLogTime))
        return ellrBadLogTime;

    const std::string_view text(line + kLogTimeChars, length - kLogTimeChars);
    SDeviceLocation& location = entry.location;
    location = SDeviceLocation();
    location.m_dwFlags = kLocationFlagFromHistory;
    location.m_iIndex = -1;
    bool found = false;
    int32_t deviceID = 0;
    if (!ParseInt32(ValueAfter(text, "qvx:DeviceID=", found), deviceID)) return ellrMissingDeviceID;
    location.m_dwDeviceID = static_cast<uint32_t>(deviceID);
    if (!ParseFiniteDouble(ValueAfter(text, "qvx:Latitude=", found), location.m_dLatitude))
        return ellrMissingLatitude;
    if (!ParseFiniteDouble(ValueAfter(text, "qvx:Longitude=", found), location.m_dLongitude))
        return ellrMissingLongitude;
    // Height is optional: when absent, the altitude keeps its default and the flag stays clear,
    // but a malformed one refuses the line.
    const std::string_view height = ValueAfter(text, "qvx:Height=", found);
    if (found) {
        if (!ParseFiniteDouble(height, location.m_dAltitude)) return ellrBadHeight;
        location.m_dwFlags |= kLocationFlagHeight;
    }
    int32_t date = 0, time = 0;
    const bool bDate = ParseDigits(ValueAfter(text, "qvx:GlobalDate=", found), 8, date);
    // 134502 splits into 13, 45 and 2; without a date that gives 49502 seconds. A date without a
    // time sets neither timestamp nor flag.
    if (ParseDigits(ValueAfter(text, "qvx:GlobalTime=", found), 6, time)) {
        const int32_t hours = time / 10000, minutes = time / 100 % 100, seconds = time % 100;
        if (bDate) {
            const SDateTime global(date / 10000, date / 100 % 100, date % 100, hours, minutes, seconds);
            location.m_qwTimestamp = static_cast<uint64_t>(global.ToUnixTime());
        } else {
            location.m_qwTimestamp = static_cast<uint64_t>(hours * 3600 + minutes * 60 + seconds);
        }
        location.m_dwFlags |= kLocationFlagGlobalTime;
    }
    return ellrValid;
}

bool CLocationsHistoryFile::OpenFile(const std::u16string& path) {
    TRACE_FRAME("LHF::OF");
    CloseFile();
    if (!m_file.Open(path, CFileAccess::kModeRead, true)) return false;
    m_path = path;
    return true;
}

void CLocationsHistoryFile::CloseFile() {
    TRACE_FRAME("LHF::CF");
    // The reader goes before the connection it reads through, and both before the file.
    m_pReader.reset();
    m_pConnection = nullptr;
    m_file.Close();
    m_partialLine.clear();
    m_bSkippingLongLine = false;
    m_bScanValid = false;
    m_bHasBest = m_bHasPending = false;
    m_qwLineSerial = 0;
    // Makes the first result after an open count as new.
    m_bReturnedAny = false;
}

CBufferedConnectionReader& CLocationsHistoryFile::Reader() {
    if (!m_pReader) {
        m_pConnection = new AutoDeleteSimpleObjectImpl<CFileConnection>();
        m_pConnection->AttachFile(&m_file);
        m_pReader = std::make_unique<CBufferedConnectionReader>(m_pConnection.Get(), kReaderBufferBytes);
    }
    return *m_pReader;
}

// The file, the connection and the reader's buffer must go back together, or old buffered bytes
// would be read as the file's start. What was last returned is kept on purpose: the line count
// restarts too, so finding the same line again still gives the same number.
void CLocationsHistoryFile::Rewind() {
    m_file.SetPosition(0);
    if (m_pReader) {
        m_pConnection->AttachFile(&m_file);  // at the file's start again
        m_pReader->ResetToPosition(0);
    }
    m_partialLine.clear();
    m_bSkippingLongLine = false;
    m_bHasBest = m_bHasPending = false;
    m_qwLineSerial = 0;
}

bool CLocationsHistoryFile::ReadLine(std::string& line, bool& bTooLong) {
    bTooLong = false;
    CBufferedConnectionReader& reader = Reader();
    constexpr char kLineEnd = '\n';
    for (;;) {
        if (m_bSkippingLongLine) {
            // The rest of an over-long line: dropped with it.
            int32_t iSkipped = 0;
            // With no line end in the file yet, the skipping flag stays set and a later call goes
            // on dropping.
            if (reader.ReadUntilText(&kLineEnd, 1, &iSkipped) != rsrFound) return false;
            reader.Skip(1, false);
            m_bSkippingLongLine = false;
            bTooLong = true;
            line.clear();
            return true;
        }
        // The bytes before the line end, which with it fill kMaxLocationLineBytes at most; those of a
        // line whose end is not in the file yet wait in m_partialLine.
        char bytes[kMaxLocationLineBytes];
        // With 100 bytes waiting from an earlier call, 411 more may be read; the 512th byte is
        // left for the line end.
        const int32_t iRoom = static_cast<int32_t>(kMaxLocationLineBytes - 1 - m_partialLine.size());
        int32_t iCount = 0;
        const int32_t iResult = reader.ReadBytesUntilText(bytes, iRoom, &kLineEnd, 1, &iCount);
        m_partialLine.append(bytes, static_cast<size_t>(iCount));
        if (iResult == rsrFound) {
            reader.Skip(1, false);
            // The swap hands over the line without copying; what `line` held before is then
            // cleared away.
            line.swap(m_partialLine);
            m_partialLine.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Reached by a line of 511 bytes that ends in a bare LF: it fits the buffer, but would
            // not with a CR LF.
            if (line.size() + 2 > kMaxLocationLineBytes) {
                bTooLong = true;
                line.clear();
            }
            return true;
        }
        // The bytes read so far stay in m_partialLine, and the next call continues the same line.
        if (iResult != rsrLimitReached) return false;  // what is left has no line end yet
        // No line end within the limit: the line is refused whatever follows; keep no more of it.
        m_partialLine.clear();
        m_bSkippingLongLine = true;
    }
}

int32_t CLocationsHistoryFile::FindByTime(int32_t deviceID, FileTime time, SDeviceLocation& location) {
    TRACE_FRAME("LHF::FBT");
    if (!m_file.IsOpen()) return 1;
    // An equal or later time for the same device continues the scan; anything else could need
    // entries already passed, so it starts over.
    if (!m_bScanValid || deviceID != m_iScanDevice || time < m_qwScanTime) {
        Rewind();
        m_bScanValid = true;
        m_iScanDevice = deviceID;
    }
    m_qwScanTime = time;
    for (;;) {
        SLocationsHistoryEntry entry;
        uint64_t serial;
        if (m_bHasPending) {
            // With entries at 90 and 110, a search for 100 finds 90 and holds back 110. A search
            // for 105 stops here and returns 90 again; one for 120 takes 110 first and then reads
            // on.
            if (m_pending.qwLogTime > time) break;
            entry = m_pending;
            // No line is read while an entry is held back, so the count is still that entry's line
            // number.
            serial = m_qwLineSerial;
            m_bHasPending = false;
        } else {
            std::string line;
            bool bTooLong = false;
            if (!ReadLine(line, bTooLong)) break;
            // Refused lines are counted too, so a line has the same number on every pass over the
            // file.
            ++m_qwLineSerial;
            // A byte-order mark before the first line is not part of it.
            if (m_qwLineSerial == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
            const ELocationLineResult result =
                bTooLong ? ellrTooLong : ParseLocationsHistoryLine(line.data(), line.size(), entry);
            if (result != ellrValid) {
                ++m_dwRejectedLines;
                m_lastRejection = result;
                continue;
            }
            serial = m_qwLineSerial;
            // The first later entry ends the scan, whichever device it belongs to.
            if (entry.qwLogTime > time) {
                m_pending = entry;
                m_bHasPending = true;
                break;
            }
        }
        if (static_cast<int32_t>(entry.location.m_dwDeviceID) == deviceID) {
            m_best = entry;
            m_bHasBest = true;
            m_qwBestSerial = serial;
        }
    }
    // `location` is left untouched when nothing was found.
    if (!m_bHasBest) return 1;
    location = m_best.location;
    // Compares line numbers, not contents: a new line with the same coordinates counts as a new
    // location.
    const bool bSame = m_bReturnedAny && m_qwReturnedSerial == m_qwBestSerial;
    m_bReturnedAny = true;
    m_qwReturnedSerial = m_qwBestSerial;
    return bSame ? 2 : 3;
}
