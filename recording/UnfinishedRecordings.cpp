/*
 * Finishes recordings whose writing was interrupted, which are recognised by the partial note left
 * beside their data file. CompleteUnfinishedRecordings walks the recording root, derives each
 * set's base name and extension from the note's name, and passes them to CompleteSet, as
 * CompleteUnfinishedRecording does for a single set. CompleteSet checks the description, sets up a
 * matching writer from it, and has that writer reopen and close the files. A set ends up
 * completed, deleted for holding no media, or left as found with the reason logged.
 */
#include "recording/UnfinishedRecordings.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "recording/FileFormatWriterFactory.h"
#include "recording/MediaRecorder.h"
#include "recording/PartialRecordingNote.h"

namespace {

constexpr int32_t kMaxFolderDepth = 8;  // root, "Device N", year, month, day and some room
// A set is taken up through its data file's note; without skipping this one, the walk would treat
// the index as a data file too.
constexpr const char16_t* kIndexNoteName = u".mif.partial";
constexpr int64_t kLoggedSetsLeftAsFound = 10;  // logged one by one as failures at a start

void LogOutcome(IXMLLogger* pLogger, int32_t level, const char16_t* text, const std::u16string& name,
                const char16_t* reason = nullptr, int64_t units = -1) {
    // Checked first so that no message is built for a level that is switched off.
    if (!IsLogLevelEnabled(pLogger, level)) return;
    CXMLLogMessage message(text);
    message.AddParameter(u"Name", name);
    if (reason != nullptr) message.AddParameter(u"Reason", reason);
    // The default of -1 means no unit count applies; a count of 0 would still be logged.
    if (units >= 0) message.AddParameter(u"Units", units);
    message.Log(pLogger, level);
}

// The file type that writes data files with `extension` (the extensions of the recording file set).
int32_t FileTypeOfExtension(const std::u16string& extension) {
    if (extension == u".flv") return rftFLV;
    if (extension == u".avi") return rftAVI;
    if (extension == u".mp4") return rftMP4;
    // The comparison is case-sensitive, so ".wav" would go on to rftRaw. A data file without any
    // extension counts as WAV.
    if (extension == u".WAV" || extension.empty()) return rftWAV;
    return rftRaw;
}

bool EndsWith(const std::u16string& text, const std::u16string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// CompleteUnfinishedRecording, with the data and index files kept to the folder `confinedTo` and a
// set left as found logged at `failureLevel`.
EUnfinishedRecordingResult CompleteSet(const std::u16string& folder, const std::u16string& baseName,
                                       const std::u16string& extension,
                                       const CMediaRecorderConfiguration& configuration,
                                       const std::u16string& confinedTo, int32_t failureLevel,
                                       IXMLLogger* pLogger) {
    // The order matters: description and key are checked before the writer touches the files, file
    // times are read before Reopen, and they are put back after Close.
    TRACE_FRAME("UR::Com");
    const std::u16string basePath = folder + u"/" + baseName;
    const std::u16string dataPath = basePath + extension;
    auto fail = [&](const char16_t* reason) {
        LogOutcome(pLogger, failureLevel, u"Unfinished recording could not be completed", dataPath, reason);
        return EUnfinishedRecordingResult::kFailed;
    };

    CXMLElement document;
    CXMLElementRef root = document.LoadFromFile(basePath + u".mfd");
    if (!root.IsValid()) return fail(u"its description cannot be read");
    std::u16string described;
    if (!CMediaRecorder::ReadMediaFileExtension(basePath, &described) || described != extension)
        return fail(u"its description names another data file");
    int32_t deviceId = -1;
    root.FindChild(u"qvx:DeviceID").GetTextInt(deviceId);
    SAudioChannelInfo audio;
    SVideoChannelInfo video;
    // Both descriptions are read in separate statements, since joining the calls with || would
    // leave the video unread whenever audio is present.
    const bool hasAudio = audio.FromXML(root);
    const bool hasVideo = video.FromXML(root);
    if (!hasAudio && !hasVideo) return fail(u"its description names no channel");
    bool enciphered = false;
    CXMLElementRef encryption = root.FindChild(u"qvx:Encryption");
    if (encryption.IsValid()) encryption.GetAttributeBool(u"qvx:Enable", enciphered);
    // The key matters only for a set whose description says it is enciphered; a plain one is
    // completed with or without a configured key.
    if (enciphered && configuration.Encryption.Key.empty())
        return fail(u"it is enciphered and no recording key is configured");

    CStickyPtr<CFileFormatStreamWriter> writer = CreateFileFormatWriter(FileTypeOfExtension(extension));
    if (!writer) return fail(u"no writer for its data file");
    writer->SetLogger(pLogger);
    // Here -1 stands for an absent channel. A channel that is present has its index raised to at
    // least 0, so a described index of -1 becomes 0 and is not mistaken for absence.
    writer->SetChannels(deviceId, hasAudio ? std::max(audio.Index, 0) : -1,
                        hasVideo ? std::max(video.Index, 0) : -1);
    writer->SetAudioDescription(audio);
    writer->SetVideoDescription(video);
    writer->SetEncryption(enciphered, configuration.Encryption.Key);

    // The index's last write is the recording's end (the recordings list takes the duration from it).
    const std::u16string indexPath = basePath + u".mif";
    // Read now because completing the set writes to both files and would move these times.
    FileTime indexWritten = 0;
    FileTime dataWritten = 0;
    const bool indexTimes = GetFileTimes(indexPath, nullptr, nullptr, &indexWritten);
    const bool dataTimes = GetFileTimes(dataPath, nullptr, nullptr, &dataWritten);

    std::u16string reason;
    // A negative result is a failure explained in reason, 0 means no media was found, and a
    // positive result is the number of units kept.
    const int64_t units = writer->Reopen(basePath, extension, &reason, confinedTo);
    if (units < 0) return fail(reason.c_str());
    if (units == 0) {
        // The writer is discarded rather than closed, and before its files are deleted. The
        // separate result keeps this set out of both tallies of the walk.
        writer->Discard();
        CMediaRecorder::DeleteRecording(folder, baseName);
        LogOutcome(pLogger, kLogLevelNormal, u"Unfinished recording without media deleted", dataPath);
        return EUnfinishedRecordingResult::kDeletedEmpty;
    }
    writer->Close();
    // Close gives no result here, so a note that is still present is the sign of failure. It also
    // lets a later walk find the set again.
    if (FileExists(dataPath + kPartialNoteSuffix))
        return fail(u"its data or index file could not be written");
    // Not signed (see the header); a signature left from an earlier close is not this file's.
    if (FileExists(basePath + u".sig")) DeleteFileLogged(basePath + u".sig");
    // Restored after the last write, and only where the earlier read succeeded, so a zero time is
    // never stored.
    if (indexTimes) SetFileTimes(indexPath, nullptr, nullptr, &indexWritten);
    if (dataTimes) SetFileTimes(dataPath, nullptr, nullptr, &dataWritten);
    LogOutcome(pLogger, kLogLevelNormal, u"Unfinished recording completed", dataPath, nullptr, units);
    return EUnfinishedRecordingResult::kCompleted;
}

}  // namespace

// Confines the set to its own folder and logs a failure at full level, whereas the walk confines
// sets to the whole root and lowers the level after the first few.
EUnfinishedRecordingResult CompleteUnfinishedRecording(const std::u16string& folder,
                                                       const std::u16string& baseName,
                                                       const std::u16string& extension,
                                                       const CMediaRecorderConfiguration& configuration,
                                                       IXMLLogger* pLogger) {
    return CompleteSet(folder, baseName, extension, configuration, folder, kLogLevelFailure, pLogger);
}

int32_t CompleteUnfinishedRecordings(const CMediaRecorderConfiguration& configuration, IXMLLogger* pLogger) {
    TRACE_FRAME("UR::ComAll");
    std::u16string root = configuration.GetRootDirectoryForPurpose(kStoragePurposeRecording);
    RemoveTrailingPathSeparator(root);
    // Without a recording root there is nothing to walk, and nothing is counted.
    if (root.empty()) return 0;
    int32_t completed = 0;
    int64_t leftAsFound = 0;
    // An explicit stack of folders with their depth replaces recursion; the root has depth 0.
    std::vector<std::pair<std::u16string, int32_t>> folders = {{root, 0}};
    while (!folders.empty()) {
        // The entry must be moved out before pop_back destroys it.
        auto [folder, depth] = std::move(folders.back());
        folders.pop_back();
        std::vector<std::u16string> files;
        std::vector<std::u16string> subfolders;
        // A folder that cannot be listed is passed over and the walk goes on with the others. The
        // names are collected up front, so deleting a set's files does not disturb the loop below.
        if (!ListDirectoryNoFollow(folder, &files, &subfolders)) continue;
        // Folders at depth 8 still have their files examined, but their subfolders are not
        // entered.
        if (depth < kMaxFolderDepth)
            for (std::u16string& name : subfolders) folders.emplace_back(folder + u"/" + name, depth + 1);
        for (const std::u16string& name : files) {
            if (!EndsWith(name, kPartialNoteSuffix) || EndsWith(name, kIndexNoteName)) continue;
            const std::u16string dataName =
                name.substr(0, name.size() - std::u16string(kPartialNoteSuffix).size());
            // Base names carry no dot (the writer's names); the extension is the rest.
            const size_t dot = dataName.find(u'.');
            // The first dot splits the name: "12_7.mp4" gives "12_7" and ".mp4". Without a dot,
            // substr takes the whole name and the extension stays empty.
            const std::u16string baseName = dataName.substr(0, dot);
            const std::u16string extension = dot == std::u16string::npos ? u"" : dataName.substr(dot);
            // A note without a description beside it is skipped silently and is not counted as
            // left as found.
            if (baseName.empty() || !FileExists(folder + u"/" + baseName + u".mfd")) continue;
            // The first few sets left as found are logged as failures each; the rest only as details
            // (a folder of sets that cannot be completed would otherwise fill the log at every start),
            // and their count closes the walk.
            const int32_t failureLevel =
                leftAsFound < kLoggedSetsLeftAsFound ? kLogLevelFailure : kLogLevelDetail;
            const EUnfinishedRecordingResult result =
                CompleteSet(folder, baseName, extension, configuration, root, failureLevel, pLogger);
            if (result == EUnfinishedRecordingResult::kCompleted) ++completed;
            if (result == EUnfinishedRecordingResult::kFailed) ++leftAsFound;
        }
    }
    // The count covers every failed set, including those already logged one by one: with 12
    // failures, ten appear at failure level, two as details, and the count says 12.
    if (leftAsFound > 0 && IsLogLevelEnabled(pLogger, kLogLevelFailure)) {
        CXMLLogMessage message(u"Unfinished recordings left as found");
        message.AddParameter(u"Count", leftAsFound);
        message.AddParameter(u"Folder", root);
        message.Log(pLogger, kLogLevelFailure);
    }
    // Sets deleted as empty or left as found are not part of this number.
    return completed;
}
