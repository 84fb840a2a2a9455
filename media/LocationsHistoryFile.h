#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/FileAccess.h"
#include "foundation/Sticky.h"
#include "foundation/TimeHelpers.h"
#include "network/BufferedConnectionReader.h"
#include "network/FileConnection.h"
#include "records/BinaryPacketInfo.h"

// One entry of a location history file, as read back.
struct SLocationsHistoryEntry {
    FileTime qwLogTime = 0;    // the entry's log time, UTC
    SDeviceLocation location;  // flags 8 (read from history) plus 0x01 height, 0x10 global time
};

// Why a location history line was taken or refused, in the order the checks are made.
enum ELocationLineResult : int32_t {
    ellrValid = 0,
    ellrTooShort = 1,    // under 20 bytes
    ellrTooLong = 2,     // with its CR LF over kMaxLocationLineBytes
    ellrNotUTF8 = 3,     // not valid UTF-8
    ellrBadLogTime = 4,  // the first 19 characters are not "YYYY/MM/DD hh:mm:ss", or not a real local time
    ellrMissingDeviceID = 5,   // "qvx:DeviceID=" absent or not a 32-bit decimal
    ellrMissingLatitude = 6,   // "qvx:Latitude=" absent or not a finite decimal fraction
    ellrMissingLongitude = 7,  // "qvx:Longitude=" likewise
    ellrBadHeight = 8,         // "qvx:Height=" present but not a finite number
};

constexpr uint32_t kMaxLocationLineBytes = 512;  // line end included; the writers' lines are far shorter

// Parses one line of a location history file (without its line end):
//   "YYYY/MM/DD hh:mm:ss qvx:DeviceID=%d qvx:Latitude=%f qvx:Longitude=%f[ qvx:Height=%g]
//    [ qvx:GlobalDate=YYYYMMDD] [qvx:GlobalTime=hhmmss]"
// The log time is local time, turned into UTC. A global date is taken when eight digits follow its
// key, a global time when six do: with a date the location's timestamp is the Unix time of both, else
// the seconds of the day; either sets flag 0x10. Returns ellrValid and fills `entry`, or the first
// check that failed (entry undefined). Reads only `length` bytes of `line`. Reentrant.
ELocationLineResult ParseLocationsHistoryLine(const char* line, size_t length, SLocationsHistoryEntry& entry);

// What a location history reader needs of one history file: open it, find the location of a device in
// effect at a time, close it. The relay server core's locations history serves this too.
class ILocationsHistoryFile {
  public:
    virtual ~ILocationsHistoryFile() = default;
    // Opens an existing file for reading, shared with its writer. False when it cannot be opened.
    virtual bool OpenFile(const std::u16string& path) = 0;
    // The location of `deviceID` in effect at `time` (its last entry logged at or before it): 3 when
    // found and not the one found by the previous call (copied to `location`), 2 when it is the same
    // as before (copied too), 1 when the file holds none.
    virtual int32_t FindByTime(int32_t deviceID, FileTime time, SDeviceLocation& location) = 0;
    virtual void CloseFile() = 0;
};

// Reads a location history file written by the relay server core (one entry per line, in the order
// logged, lines ending CR LF). The file is read forward from where the previous search stopped while
// the times asked for grow, and from its start when a time goes back or the device changes, so a
// playback that moves forward reads each line once. The lines are read as the system's other record
// readers read theirs: through a 512-byte buffered reader over a file connection of the open file
// (made by the first search). The file comes from disk and is untrusted: a line that is malformed, not
// UTF-8 or longer than 512 bytes is skipped and counted, never taken, and never ends the search; an
// unfinished last line (no line end yet: the writer may be mid-line) is left for a later search.
// Memory stays bounded by the read buffer. One thread at a time.
class CLocationsHistoryFile final : public ILocationsHistoryFile {
  public:
    CLocationsHistoryFile() = default;
    bool OpenFile(const std::u16string& path) override;
    int32_t FindByTime(int32_t deviceID, FileTime time, SDeviceLocation& location) override;
    void CloseFile() override;

    // Lines skipped as malformed since the file was opened (a line re-read after a rewind counts again).
    uint32_t GetRejectedLineCount() const { return m_dwRejectedLines; }
    // The reason the last rejected line was refused (ellrValid when none was).
    ELocationLineResult GetLastRejection() const { return m_lastRejection; }
    // The file connection the search reads the open file through (its position is how far the line
    // reader has read); null until the first search after an open.
    const CFileConnection* GetConnection() const { return m_pConnection.Get(); }

  private:
    static constexpr int32_t kReaderBufferBytes = 512;

    // Reads the next complete line into `line` (line end removed). False at the end of what is
    // complete. An over-long line is reported with `bTooLong` and its bytes are dropped.
    bool ReadLine(std::string& line, bool& bTooLong);
    // Starts reading at the file's beginning with nothing found.
    void Rewind();
    // The line reader over the open file, made on first use.
    CBufferedConnectionReader& Reader();

    CFileAccess m_file;
    std::u16string m_path;
    // The connection over m_file and the reader over it; the reader holds the connection, so it goes
    // first.
    CStickyPtr<CFileConnection> m_pConnection;
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    std::string m_partialLine;  // the start of a line whose end is not in the file yet
    bool m_bSkippingLongLine = false;

    bool m_bScanValid = false;  // the state below belongs to m_iScanDevice and times >= m_qwScanTime
    int32_t m_iScanDevice = 0;
    FileTime m_qwScanTime = 0;
    bool m_bHasBest = false;  // the device's last entry at or before m_qwScanTime
    SLocationsHistoryEntry m_best;
    uint64_t m_qwBestSerial = 0;  // which line it was (counted from the start)
    bool m_bHasPending = false;   // an entry read past m_qwScanTime, to be looked at again
    SLocationsHistoryEntry m_pending;
    uint64_t m_qwLineSerial = 0;
    bool m_bReturnedAny = false;
    uint64_t m_qwReturnedSerial = 0;

    uint32_t m_dwRejectedLines = 0;
    ELocationLineResult m_lastRejection = ellrValid;
};
