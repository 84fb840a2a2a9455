#pragma once
#include <cstdint>
#include <string>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/MutualExclusion.h"
#include "foundation/TimeHelpers.h"

// The daily text file shared by the locations and the events history: which day is open, opening the
// day's file under the data root (created when missing, appended to), switching at local midnight,
// and the open-failed state that stops writing until ResetFile (or, so that a volume that was full
// is used again, until a second has passed). Every operation takes the object's own file lock, so
// lines written by several threads never interleave.
//
// The file is written in append mode, one write per line: other instances of the program writing the
// same file on the same data root never overwrite each other's lines. A line the volume took only in
// part is cut back off the file when nothing was appended after it; otherwise (or when the cut
// fails) the next line starts with a line break, so a cut line is never glued to the next. The
// same is done for a file found ending without a line break when it is opened. Thread-safe.
class CHistoryFileDay {
  public:
    // Builds the folder of `day` under `directory` (directory ends with '/'), creating it. Returns
    // the folder with a trailing '/', or an empty text when it cannot be made.
    using FolderMaker = std::u16string (*)(const std::u16string& directory, const SDateTime& day);

    CHistoryFileDay(FolderMaker folderMaker, const char* dailyNameFormat, const char* deviceNameFormat);

    // The data root under which the files go and the device (below 1: the server's daily files).
    // An empty directory makes the object not ready: nothing is opened and every write fails.
    void Configure(const std::u16string& directory, int32_t deviceID);
    bool IsReady();

    // Writes `line` (UTF-8, line end included) into the file of the local day of `logTime`, first
    // switching files when no file is open or the day differs; `switched` tells whether it did.
    // False when open failed earlier (until ResetFile), the day is not a valid date, the file cannot
    // be opened or the line is not written whole.
    bool WriteLine(FileTime logTime, const std::string& line, bool& switched);

    // Closes the file and clears open-failed, so the next write opens the file again.
    void ResetFile();
    // Closes the file.
    void CloseFile();
    // The path of the file open now, or the last one opened (empty before).
    std::u16string GetCurrentFilePath();
    // The system error (errno) of the last failed open or write; 0 when none failed yet.
    int GetLastError();

    // How long an open failure stops writing when no ResetFile comes.
    static constexpr int64_t kOpenRetryMicroseconds = 1'000'000;

  private:
    bool OpenLocked();
    // After a write that stored only `written` bytes: cuts them off again when they are the file's
    // end, else owes a line break before the next line.
    void RepairPartialLineLocked(int64_t written);

    CMutualExclusion m_lock;
    FolderMaker m_folderMaker;
    const char* m_dailyNameFormat;
    const char* m_deviceNameFormat;
    CFileAccess m_file;
    SDateTime m_fileDate;
    std::u16string m_directory;
    std::u16string m_currentPath;
    int32_t m_iDeviceID = 0;
    int64_t m_llOpenFailedAt = 0;  // monotonic microseconds of the last open failure
    int m_iLastError = 0;
    bool m_bReady = false;
    bool m_bOpenFailed = false;
    bool m_bLineBreakOwed = false;  // the file ends inside a line: the next write starts a new one
};

// "<directory>YYYY/MM Month/" created (the events files' folder).
std::u16string MakeMonthFolder(const std::u16string& directory, const SDateTime& day);
// "<directory>YYYY/MM Month/DD/" created (the locations files' folder).
std::u16string MakeDayFolder(const std::u16string& directory, const SDateTime& day);
