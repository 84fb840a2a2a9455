#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "server/packets/TrackerInformationRetriever.h"

class IHasCaptureDeviceInformation;

// The program's list of GPS trackers: a UTF-8 text file, one tracker a line,
//     IMEI DEVICE_ID [NAME]
// fields separated by blanks or tabs; the name is the rest of the line. Blank lines and lines whose
// first non-blank character is '#' are skipped, and so is every line that breaks a rule: the IMEI is
// 1 to 32 printable non-blank ASCII characters, the device id a decimal number from 1 to 2^31-1, the
// name at most 64 bytes. A later line for the same IMEI replaces an earlier one. A tracker that is
// not listed is unknown (the relay server refuses it).
//
// The file is read on the first lookup and again whenever its size or modification time changed, so
// trackers can be added while the program runs; a file that is missing, unreadable or larger than
// 1 MiB lists nothing. At most 100000 trackers are kept.
//
// Thread-safe: lookups come from polling and conversation reading threads at once.
class CTrackerListFile : public ITrackerInformationRetriever {
  public:
    static constexpr uint64_t kMaxFileBytes = 1u << 20;
    static constexpr size_t kMaxTrackers = 100000;

    explicit CTrackerListFile(std::string path);
    ~CTrackerListFile() override;
    CTrackerListFile(const CTrackerListFile&) = delete;
    CTrackerListFile& operator=(const CTrackerListFile&) = delete;

    // The records of the listed device of `strIMEI` (configuration and status with its device id, the
    // status with the IMEI and the name), counted for the caller; null when not listed.
    CStickyPtr<IHasCaptureDeviceInformation> RetrieveTrackerInformation(const std::string& strIMEI) override;

    // Trackers listed after the last (re)read; lines skipped by that read. Any thread.
    size_t GetCount();
    size_t GetSkippedLines();
    const std::string& GetPath() const { return m_path; }

  private:
    // Re-reads the file when its size or time changed. Lock held.
    void RefreshLocked();

    const std::string m_path;
    CMutualExclusion m_lock;  // everything below
    bool m_bRead = false;
    uint64_t m_qwSize = 0;
    int64_t m_llTimeNs = 0;
    size_t m_nSkipped = 0;
    std::map<std::string, CStickyPtr<IHasCaptureDeviceInformation>> m_trackers;
};
