// The program's GPS tracker list (see TrackerListFile.h for the file's rules).
#include "server/packets/TrackerListFile.h"

#include <utility>
#include <vector>

#include "device/CaptureDeviceHandler.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/Utf8.h"
#include "platform/FileSystem.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"

namespace {

// Serves tracker lookups from a text file that is parsed into a map from IMEI to a shared, counted
// record object. Each public query that depends on the list takes the lock and calls
// RefreshLocked, which compares the file's size and time with those of the last read and rebuilds
// the map only on a difference. Parsing splits a line into fields, checks them and either stores a
// CTrackerDevice or counts the line as skipped. Objects already handed out outlive a rebuild,
// because their holders keep their own references.
constexpr size_t kMaxIMEIBytes = 32;
constexpr size_t kMaxNameBytes = 64;
constexpr int64_t kMaxDeviceId = 0x7FFFFFFF;

// The records of one listed tracker; written once before the object is shared, read-only after.
class CTrackerDevice : public IHasCaptureDeviceInformation {
  public:
    // The same id goes into three records, so whichever one a reader consults names the same
    // device. The extension and the fence list stay at their defaults, as the file has nothing for
    // them.
    CTrackerDevice(const std::string& strIMEI, int32_t iDeviceId, const std::string& strName) {
        m_configuration.DeviceID = iDeviceId;
        m_status.DeviceID = iDeviceId;
        m_status.ModemIMEI = UTF8ToWide(strIMEI);
        m_status.Name = UTF8ToWide(strName);
        m_rules.DeviceID = iDeviceId;
    }
    const CCaptureDeviceConfiguration* GetConfiguration() override { return &m_configuration; }
    const CCaptureDeviceStatus* GetStatus() override { return &m_status; }
    const CCaptureDeviceRules* GetRules() override { return &m_rules; }
    const CCaptureDeviceStatusExtension* GetStatusExtension() override { return &m_extension; }
    const std::vector<SFence>* GetInformationList() override { return &m_fences; }

  private:
    CCaptureDeviceConfiguration m_configuration;
    CCaptureDeviceStatus m_status;
    CCaptureDeviceRules m_rules;
    CCaptureDeviceStatusExtension m_extension;
    std::vector<SFence> m_fences;
};

// A carriage return is not a blank here, which is why RefreshLocked removes it from the line end
// first.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// The next blank-separated field of `line` from `at` (moved past it); empty at the end.
std::string NextField(const std::string& line, size_t& at) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    const size_t start = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    // With nothing left, start equals the size of the line, and substr then gives an empty string
    // instead of throwing.
    return line.substr(start, at - start);
}

bool IsValidIMEI(const std::string& text) {
    if (text.empty() || text.size() > kMaxIMEIBytes) return false;
    // Bytes of 0x80 and above are refused whether char is signed or not: they are either negative
    // or greater than '~'.
    for (const char c : text)
        if (c <= ' ' || c > '~') return false;
    return true;
}

// A decimal device id from 1 to 2^31-1; 0 for anything else.
int32_t ParseDeviceId(const std::string& text) {
    // Ten digits fit easily in 64 bits, so the sum can't overflow; 2147483648 is read in full and
    // then refused by the range check. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) return 0;
    int64_t llValue = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        llValue = llValue * 10 + (c - '0');
    }
    return llValue >= 1 && llValue <= kMaxDeviceId ? static_cast<int32_t>(llValue) : 0;
}

}  // namespace

CTrackerListFile::CTrackerListFile(std::string path) : m_path(std::move(path)) {}

CTrackerListFile::~CTrackerListFile() = default;

CStickyPtr<IHasCaptureDeviceInformation> CTrackerListFile::RetrieveTrackerInformation(
    const std::string& strIMEI) {
    // Held until the result is built, so another thread can't clear the map between the search and
    // the copying of the pointer.
    CMutualExclusionLock lock(m_lock);
    RefreshLocked();
    const auto found = m_trackers.find(strIMEI);
    return found != m_trackers.end() ? found->second : CStickyPtr<IHasCaptureDeviceInformation>();
}

size_t CTrackerListFile::GetCount() {
    CMutualExclusionLock lock(m_lock);
    RefreshLocked();
    return m_trackers.size();
}

size_t CTrackerListFile::GetSkippedLines() {
    CMutualExclusionLock lock(m_lock);
    RefreshLocked();
    return m_nSkipped;
}

void CTrackerListFile::RefreshLocked() {
    uint64_t qwSize = 0;
    platform::FileTimes times;
    const bool bExists = !m_path.empty() && platform::GetFileSize(m_path.c_str(), &qwSize) &&
                         platform::GetFileTimes(m_path.c_str(), &times);
    // -1 stands for a file whose size or time can't be had, so its appearance later shows as a
    // change of time.
    const int64_t llTimeNs =
        bExists ? static_cast<int64_t>(times.lastWrite.tv_sec) * 1'000'000'000 + times.lastWrite.tv_nsec : -1;
    if (m_bRead && qwSize == m_qwSize && llTimeNs == m_llTimeNs) return;
    // The new size and time are noted before reading, so a file that can't be read is not tried
    // again at each lookup, only once either value differs.
    m_bRead = true;
    m_qwSize = qwSize;
    m_llTimeNs = llTimeNs;
    // Emptied before the early returns below, so a file that has vanished or grown too large lists
    // nothing instead of keeping old entries.
    m_trackers.clear();
    m_nSkipped = 0;
    if (!bExists || qwSize == 0 || qwSize > kMaxFileBytes) return;
    CMemBlockPtr block;
    const int32_t iLength = ReadWholeFile(UTF8ToWide(m_path), block);
    // The length is checked again because the file may have grown since its size was asked for.
    if (iLength <= 0 || static_cast<uint64_t>(iLength) > kMaxFileBytes) return;
    const std::string text(reinterpret_cast<const char*>(block.GetData()), static_cast<size_t>(iLength));
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        // The last line needs no newline; lineStart then passes the end of the text and the loop
        // stops.
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = 0;
        const std::string imei = NextField(line, at);
        // Blank and comment lines leave before the checks and are not counted as skipped.
        if (imei.empty() || imei[0] == '#') continue;
        const int32_t iDeviceId = ParseDeviceId(NextField(line, at));
        while (at < line.size() && IsBlank(line[at])) ++at;
        // The name keeps its inner blanks: "A1 12 Van  two " gives IMEI "A1", id 12 and name "Van
        // two".
        std::string name = line.substr(at);
        while (!name.empty() && IsBlank(name.back())) name.pop_back();
        // A missing id reads as 0 and is refused here. The name limit counts UTF-8 bytes, not
        // characters. Once the list is full, a line for an IMEI already in it still gets through,
        // since replacing adds no entry.
        if (!IsValidIMEI(imei) || iDeviceId == 0 || name.size() > kMaxNameBytes ||
            (m_trackers.size() >= kMaxTrackers && m_trackers.count(imei) == 0)) {
            ++m_nSkipped;
            continue;
        }
        m_trackers[imei] =
            CStickyPtr<IHasCaptureDeviceInformation>(MakeSticky<CTrackerDevice>(imei, iDeviceId, name).Get());
    }
}
