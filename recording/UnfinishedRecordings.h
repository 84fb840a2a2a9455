#pragma once
#include <cstdint>
#include <string>

#include "foundation/XMLLogger.h"
#include "records/MediaRecorderConfiguration.h"

// Completing the recordings a program left unfinished when it ended abruptly (killed, crashed, or the
// machine lost power). A writer keeps a ".partial" note beside the data file of each recording it has
// open (recording/PartialRecordingNote.h); a note found at start belongs to a recording that was never
// closed. Its data file holds every unit written up to the cut and its index lists them, so the
// recording is completed from what it holds: the units whose bytes all reached the data file are kept
// (a unit cut by the end goes), and the container is closed as the writer would have closed it (the
// MP4 "moov" built from the index and the codec configurations in the note, the AVI "idx1" and sizes,
// the WAVE header), the index gets its End Of Stream entry, and the note goes.
//
// A completed recording is not signed: its signature could only have been made from the bytes as they
// were written, and making one now would vouch for bytes this program did not see written; a ".sig"
// found beside it is removed. The index and data files keep their last-write times, so the recordings
// list gives the recording's own end and duration. The completed data file and index reach the device
// before the note goes. A recording that holds no media unit (its index lists none and its data file
// holds no more than an empty container) is deleted whole.
//
// A set is left as found, with its note, when completing it could lose or misplace what it holds: its
// description or note cannot be read, its index is damaged or lists no media unit of a data file that
// holds some (a data file that holds media is never deleted nor cut for what its index lost; an FLV
// gets its index rebuilt from its tags instead, see CFileFormatStreamWriter::Reopen), its data file
// or index is a symbolic link or lies outside the recordings folder (the completion rewrites both),
// or it is enciphered without its key. Every outcome is logged.

enum class EUnfinishedRecordingResult : int32_t {
    kCompleted = 0,
    kDeletedEmpty = 1,  // it held no media unit: the set was deleted
    kFailed = 2,        // left as it was (the reason is logged); the next start tries again
};

// Completes the recording set `baseName` in `folder` whose data file has `extension`, with the cipher
// key of `configuration` when its description says it is enciphered; its data file and index must lie
// in `folder` itself. Any thread; the caller makes sure no writer has the set open.
EUnfinishedRecordingResult CompleteUnfinishedRecording(const std::u16string& folder,
                                                       const std::u16string& baseName,
                                                       const std::u16string& extension,
                                                       const CMediaRecorderConfiguration& configuration,
                                                       IXMLLogger* pLogger);

// Walks the recordings root of `configuration` (its "Device " folders and date folders; links are not
// followed) and completes every recording whose ".partial" note it finds, its files kept to the root.
// Returns how many were completed. The first ten sets left as found are logged one by one as failures,
// any more only as details, and one failure line "Unfinished recordings left as found" gives their
// count. Called once at start, before any recording can begin.
int32_t CompleteUnfinishedRecordings(const CMediaRecorderConfiguration& configuration, IXMLLogger* pLogger);
