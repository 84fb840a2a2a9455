/*
 * Maps a log time to the file of its local day and appends whole lines to it. WriteLine drives the
 * rest: it checks the retry wait, has OpenLocked build the folder and name from m_fileDate when
 * the day differs or no file is open, and hands a partly stored line to RepairPartialLineLocked.
 * The flag m_bLineBreakOwed carries an unfinished line over to the next write. Methods ending in
 * Locked expect m_lock to be held.
 */
#include "server/channels/HistoryFileDay.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/Utf8.h"
#include "platform/Clock.h"

namespace {

// Goes through unsigned char so that a byte above 0x7F is not sign-extended into a wrong code
// unit.
std::u16string Ascii(const char* text) {
    std::u16string wide;
    for (const char* p = text; *p != '\0'; ++p)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return wide;
}

// For March 2024 this gives the directory, "2024/03 " and the month's name, without a trailing
// slash, so that MakeDayFolder can append "/05" for the fifth.
std::u16string MonthFolderPath(const std::u16string& directory, const SDateTime& day) {
    char year[16];
    char month[8];
    std::snprintf(year, sizeof(year), "%04d", day.year);
    std::snprintf(month, sizeof(month), "%02d ", day.month);
    const char16_t* name = GetMonthName(day.month);
    return directory + Ascii(year) + u"/" + Ascii(month) + (name != nullptr ? std::u16string(name) : u"");
}

}  // namespace

std::u16string MakeMonthFolder(const std::u16string& directory, const SDateTime& day) {
    std::u16string folder = MonthFolderPath(directory, day);
    if (!CreateDirectoryPath(folder)) return std::u16string();
    folder.push_back(u'/');
    return folder;
}

std::u16string MakeDayFolder(const std::u16string& directory, const SDateTime& day) {
    char dayText[8];
    std::snprintf(dayText, sizeof(dayText), "/%02d", day.day);
    std::u16string folder = MonthFolderPath(directory, day) + Ascii(dayText);
    if (!CreateDirectoryPath(folder)) return std::u16string();
    folder.push_back(u'/');
    return folder;
}

// The format strings are kept as pointers and must outlive the object. The daily one receives
// year, month and day, the device one only the id.
CHistoryFileDay::CHistoryFileDay(FolderMaker folderMaker, const char* dailyNameFormat,
                                 const char* deviceNameFormat)
    : m_folderMaker(folderMaker), m_dailyNameFormat(dailyNameFormat), m_deviceNameFormat(deviceNameFormat) {}

void CHistoryFileDay::Configure(const std::u16string& directory, int32_t deviceID) {
    CMutualExclusionLock guard(m_lock);
    // With the file closed, the next WriteLine opens one under the new settings even if the day is
    // the same.
    m_file.Close();
    m_directory = directory;
    if (!m_directory.empty()) AddTrailingPathSeparator(m_directory);
    m_iDeviceID = deviceID;
    m_bReady = !directory.empty();
    m_bOpenFailed = false;
}

bool CHistoryFileDay::IsReady() {
    CMutualExclusionLock guard(m_lock);
    return m_bReady;
}

bool CHistoryFileDay::WriteLine(FileTime logTime, const std::string& line, bool& switched) {
    switched = false;
    CMutualExclusionLock guard(m_lock);
    if (!m_bReady) return false;
    if (m_bOpenFailed) {
        // After a failure at 5,000,000 microseconds, a write at 5,400,000 is refused and one at
        // 6,000,000 tries again. The monotonic clock keeps changes of the system time out of this.
        if (platform::MonotonicMicroseconds() - m_llOpenFailedAt < kOpenRetryMicroseconds) return false;
        m_bOpenFailed = false;
    }
    SDateTime local;
    if (!FileTimeToLocalDateTime(logTime, &local) || !local.IsValid()) return false;
    // Any difference counts, also backwards: a late entry from yesterday reopens yesterday's file.
    const bool dayChanged =
        local.year != m_fileDate.year || local.month != m_fileDate.month || local.day != m_fileDate.day;
    if (!m_file.IsOpen() || dayChanged) {
        m_file.Close();
        // Set before OpenLocked, which derives both the folder and the file name from it.
        m_fileDate = local;
        if (!OpenLocked()) return false;
        switched = true;
    }
    // An empty line opens or switches the file but adds nothing to it.
    if (line.empty()) return true;
    // One write per line (with the owed line break in front), so that appends of other writers fall
    // between whole lines.
    std::string data;
    const std::string* pData = &line;
    if (m_bLineBreakOwed) {
        data.reserve(line.size() + 2);
        data.append("\r\n").append(line);
        pData = &data;
    }
    if (pData->size() > static_cast<size_t>(INT32_MAX)) return false;
    const int32_t length = static_cast<int32_t>(pData->size());
    const int32_t written = m_file.Write(pData->data(), length);
    if (written == length) {
        m_bLineBreakOwed = false;
        return true;
    }
    // A short write may come without an error code; EIO keeps the failure from being reported as
    // 0.
    m_iLastError = m_file.GetLastError() != 0 ? m_file.GetLastError() : EIO;
    if (written > 0) RepairPartialLineLocked(written);
    return false;
}

void CHistoryFileDay::RepairPartialLineLocked(int64_t written) {
    // In append mode the position after a write is the end of the bytes it stored.
    const int64_t end = m_file.GetPosition();
    const int64_t size = static_cast<int64_t>(m_file.GetSize());
    // If 40 bytes of a line went in after 1000, position and size are both 1040 and the file is
    // cut back to 1000. A size of 1090 means another writer has appended 50 bytes, which a cut
    // would destroy. A line break owed from before stays owed after the cut, because it was part
    // of the bytes removed.
    if (end >= written && size == end && m_file.SetSize(end - written)) return;
    m_bLineBreakOwed = true;
}

bool CHistoryFileDay::OpenLocked() {
    const std::u16string folder = m_folderMaker(m_directory, m_fileDate);
    if (folder.empty()) {
        m_iLastError = errno != 0 ? errno : EIO;
        m_bOpenFailed = true;
        m_llOpenFailedAt = platform::MonotonicMicroseconds();
        return false;
    }
    char name[64];
    if (m_iDeviceID < 1) {
        std::snprintf(name, sizeof(name), m_dailyNameFormat, m_fileDate.year, m_fileDate.month,
                      m_fileDate.day);
    } else {
        std::snprintf(name, sizeof(name), m_deviceNameFormat, m_iDeviceID);
    }
    // Stored before the open is tried, so after a failure the path names the file that could not
    // be opened.
    m_currentPath = folder + Ascii(name);
    const bool opened = m_file.Open(m_currentPath, CFileAccess::kModeOpenAlways, true) && m_file.SetAppendOnly();
    if (!opened) {
        m_iLastError = m_file.GetLastError();
        m_file.Close();
        m_bOpenFailed = true;
        m_llOpenFailedAt = platform::MonotonicMicroseconds();
        return false;
    }
    m_bOpenFailed = false;
    // A file that ends inside a line (cut by a full volume or a crash) gets a line break first.
    m_bLineBreakOwed = false;
    const uint64_t size = m_file.GetSize();
    // The preset newline means that an empty file, or one whose last byte cannot be read, owes no
    // line break.
    char last = '\n';
    if (size > 0 && m_file.SetPosition(static_cast<int64_t>(size - 1)) && m_file.Read(&last, 1) == 1)
        m_bLineBreakOwed = last != '\n';
    return true;
}

// Clearing the failure lets the next write try at once instead of waiting out the retry time.
void CHistoryFileDay::ResetFile() {
    CMutualExclusionLock guard(m_lock);
    m_file.Close();
    m_bOpenFailed = false;
}

// Leaves a pending open failure and its wait in place; otherwise the next write simply reopens the
// file.
void CHistoryFileDay::CloseFile() {
    CMutualExclusionLock guard(m_lock);
    m_file.Close();
}

std::u16string CHistoryFileDay::GetCurrentFilePath() {
    CMutualExclusionLock guard(m_lock);
    return m_currentPath;
}

int CHistoryFileDay::GetLastError() {
    CMutualExclusionLock guard(m_lock);
    return m_iLastError;
}
