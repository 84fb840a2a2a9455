// The commands the server executes on its own storage: starting and stopping recordings, the
// recordings list, rename and delete of a recording set, delete of a directory tree, and the id lists
// of the playback and file transfer commands (file content and media sections have their own files). Every directory and name from the peer is checked before
// it touches a path; every answer goes to the asking monitor through DistributeMonitorMessage.
#include <algorithm>
#include <thread>

#include "connection/MessagingConnectionContext.h"
#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/MediaRecordersCollection.h"
#include "recording/StoredFileNames.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"

namespace {

// Values of a command's MachineRole. FilterServerStorageCommand decides by them whether the server
// executes the command itself or leaves it to its caller.
constexpr int32_t kMachineRoleDevice = 1;
constexpr int32_t kMachineRoleServer = 2;
constexpr int32_t kMachineRoleLocal = 3;
// Permission ids handed to VerifyFileCommandPermission. The list checks playback for media sets,
// locations and transfers for their own text files, events for events logs and images, and log for
// debug logs and diagnostic files. Rename and delete check the manage permission whatever the file
// is.
constexpr int32_t kPermissionPlayback = 17;
constexpr int32_t kPermissionManageFiles = 18;
constexpr int32_t kPermissionLocations = 23;
constexpr int32_t kPermissionEvents = 28;
constexpr int32_t kPermissionLog = 29;
constexpr int32_t kPermissionTransfers = 31;
// Media descriptions read before the listing thread yields, so a large directory does not hold the
// processor in one stretch.
constexpr int32_t kMediaFilesPerYield = 8;

// The gate for FilterServerStorageCommand. A new storage command needs an entry here as well as a
// case in ExecuteLocalServerCommand: without the entry the filter lets it pass by, and without the
// case it ends in the default branch there, logged and not served.
bool IsServerExecutedType(int32_t type) {
    switch (type) {
        case kCommandStartRecording:
        case kCommandStopRecording:
        case 35:
        case 36:
        case 37:
        case 38:
        case 39:
        case 40:
        case 41:
        case 42:
        case 43:
        case 44:
        case 45:
        case 57:
        case 59:
        case 72:
        case 93:
        case 96:
        case 99:
        case 101:
        case 103:
            return true;
        default:
            return false;
    }
}

std::u16string JoinPath(std::u16string root, const std::u16string& relative) {
    // The result ends in a separator, so callers can append a file name directly: "/rec" and "a\b"
    // give "/rec/a/b/", and an empty relative path gives "/rec/". Backslashes are converted in the
    // relative part alone. Nothing is checked here, so the directory must have passed
    // IsSafeDirectory before.
    if (!root.empty() && root.back() != u'/') root += u'/';
    std::u16string path = root;
    for (char16_t c : relative) path += c == u'\\' ? u'/' : c;
    if (!path.empty() && path.back() != u'/') path += u'/';
    return path;
}

std::u16string LastWriteText(const std::u16string& path, int64_t* pSize) {
    FileTime lastWrite = 0;
    std::u16string text;
    if (GetFileTimes(path, nullptr, nullptr, &lastWrite)) {
        SDateTime time;
        // File times count 100-nanosecond steps from 1601. Dividing by 10,000,000 gives whole
        // seconds, and 11644473600 is the number of seconds from 1601 to 1970: a file time of
        // 116444736000000000 becomes Unix time 0. Fractions of a second are dropped.
        time.FromUnixTime(static_cast<int64_t>(lastWrite / 10'000'000ULL) - 11644473600LL);
        text = FormatDateTime(time);
    }
    // The size is asked for even when the times could not be read; the returned text is then
    // empty.
    if (pSize != nullptr) *pSize = static_cast<int64_t>(GetFileSize64(path));
    return text;
}

void LogWithParameter(IXMLLogger* pLogger, const char16_t* text, const char16_t* name,
                      const std::u16string& value, const char16_t* name2 = nullptr,
                      const std::u16string& value2 = std::u16string()) {
    // Tested first so that no message is built when the level is off. The second parameter is left
    // out when name2 is null.
    if (!IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(text);
    message.AddParameter(name, value);
    if (name2 != nullptr) message.AddParameter(name2, value2);
    message.Log(pLogger, kLogLevelNormal);
}

// The device a stored recording set (by its description) or a history file (by its name) belongs to;
// 0 (the server's own storage) when neither tells.
int32_t DeviceOfStoredFile(const std::u16string& folder, const std::u16string& name) {
    // Most of these are needed just to satisfy the summary call; deviceId is the one result used.
    int32_t kind = 0, duration = 0, deviceId = 0, video = -1, audio = -1;
    bool local = false;
    std::u16string start, end, extension;
    // The set's own description is asked first, and the name patterns decide only when there is no
    // readable one. The folder must end in a separator, as JoinPath leaves it, because the name is
    // appended directly.
    if (CMediaRecorder::GetMediaFileSummary(folder + name, &kind, &start, &end, &duration, &extension,
                                            &deviceId, &video, &audio, &local))
        return deviceId;
    if (ClassifyLocationsLogName(name, &deviceId) || ClassifyEventsLogName(name, &deviceId) ||
        ClassifyDebugLogName(name, &deviceId) || ClassifyTransfersListName(name, &deviceId) ||
        ClassifyImageName(name, &deviceId))
        return deviceId;
    return 0;
}

// The relative directory as the peer sent it must stay below its root ('\' and '/' both separate).
bool IsSafeDirectory(const std::u16string& directory) {
    // An empty directory means the root itself and is accepted. That suits listing, but
    // DeleteDirectoryCommand has to refuse it separately.
    return directory.empty() || IsSafeRelativePath(directory);
}

}  // namespace

int32_t CMessagingProtocolManagement::ParseIdList(const std::u16string& text, std::vector<int32_t>* pIds) {
    // Entries that are not positive 32-bit numbers are skipped without an error:
    // "3,,-5,+7,99999999999" yields 3 and 7 and returns 2. Order and duplicates are kept, and
    // earlier content of the vector is lost.
    pIds->clear();
    size_t start = 0;
    // The bound includes text.size(), so the part after the last comma is read too. An empty text
    // gives one empty part, which adds nothing.
    while (start <= text.size()) {
        size_t end = text.find(u',', start);
        if (end == std::u16string::npos) end = text.size();
        int64_t value = 0;
        size_t i = start;
        const bool negative = i < end && text[i] == u'-';
        if (negative || (i < end && text[i] == u'+')) ++i;
        // Stops at the first character that is not a digit, so "12ab" counts as 12. It also stops
        // once the value exceeds INT32_MAX; one more digit on a value within that limit still fits
        // in 64 bits, so a long number cannot wrap round into a valid id.
        for (; i < end && text[i] >= u'0' && text[i] <= u'9' && value <= INT32_MAX; ++i)
            value = value * 10 + (text[i] - u'0');
        if (!negative && value > 0 && value <= INT32_MAX) pIds->push_back(static_cast<int32_t>(value));
        start = end + 1;
    }
    return static_cast<int32_t>(pIds->size());
}

bool CMessagingProtocolManagement::FilterServerStorageCommand(SCaptureDeviceCommand& command,
                                                              CMessagingConnectionContext* pContext) {
    // False tells the caller that the command was not taken here and remains its to handle. True
    // means it was taken, whatever the outcome.
    if (!IsServerExecutedType(command.Type)) return false;
    switch (command.MachineRole) {
        case kMachineRoleDevice:
            // A command for a device that is not local is not executed on this storage.
            if (!IsLocalDevice(command.DeviceID)) return false;
            break;
        case kMachineRoleServer:
            // Commands aimed at the server's storage need a connection, since permissions are
            // checked against its context.
            if (pContext == nullptr) return false;
            break;
        case kMachineRoleLocal:
            break;
        default:
            return false;
    }
    // The result is not passed on: a command that was refused or failed still counts as taken, so
    // the caller does not route it elsewhere.
    ExecuteLocalServerCommand(command, pContext);
    return true;
}

bool CMessagingProtocolManagement::ExecuteLocalServerCommand(SCaptureDeviceCommand& command,
                                                             CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::ELSC");
    // Runs before any branch looks up a root or reaches the recorders.
    RefreshRecordingRoots();
    CMediaRecordersCollection* pRecorders = GetMediaRecordersCollection();
    switch (command.Type) {
        case kCommandStartRecording:
            // Recording commands need the collection and report failure without it. SetRecording
            // has to return more than 0 to count as success.
            return pRecorders != nullptr && pRecorders->SetRecording(command, kRecordReasonManual) > 0;
        case kCommandStopRecording:
            return pRecorders != nullptr &&
                   pRecorders->StopRecording(command.Index, true, kRecordReasonManual);
        case kCommandGetRecordingsList:
            // Reports success even when the directory is rejected and no list is sent, since
            // SendRecordingsList returns nothing.
            SendRecordingsList(command, pContext);
            return true;
        case kCommandRenameRecording:
            return RenameRecordingCommand(command, pContext);
        case kCommandDeleteRecording:
            return DeleteRecordingCommand(command, pContext);
        case 57:
            return DeleteDirectoryCommand(command, pContext);
        case kCommandInitializePlayback:
        case kCommandClosePlayback:
        case kCommandStartPlayback:
        case kCommandStopPlayback:
        case kCommandSetPlaybackPosition:
        case kCommandPausePlayback:
        case kCommandPlaybackSetAlive:
        case kCommandSetPlaybackFrameRate:
        case kCommandSetPlaybackSpeed:
        case kCommandPlaybackNextMediaFile:
        case kCommandSetPlaybackTime:
        case kCommandResendPlaybackPacket:
        case kCommandInitializeAbstractPlayback:
            return ExecutePlaybackCommand(command, pContext);
        case kCommandRequestFileContent:
            return SendDeviceFileContent(command, pContext);
        case kCommandCloneMediaSection:
            return ExecuteMediaSection(command, pContext);
        default:
            // Reached by types that pass the filter's gate but have no case above.
            if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
                CXMLLogMessage message(u"Server storage command not served");
                message.AddParameter(u"Command", command.GetTypeName());
                message.Log(m_pLogger.Get(), kLogLevelNormal);
            }
            return false;
    }
}

void CMessagingProtocolManagement::SendRecordingsList(const SCaptureDeviceCommand& command,
                                                      CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::SRL");
    const char* szState = "Initial";
    // The trace is given the address of szState, not its text, so the assignments further down
    // keep it in step with the current stage.
    TRACE_VARIABLE("szState", &szState, tvtString);
    IXMLLogger* pLogger = m_pLogger.Get();
    // An unsafe directory is logged and gets no answer at all, unlike a missing root, which is
    // answered with an empty list.
    if (!IsSafeDirectory(command.Directory)) {
        LogWithParameter(pLogger, u"Send recordings list - invalid relative directory", u"Directory",
                         command.Directory);
        return;
    }
    // The request's directory, device, chain and token are copied before the first early answer,
    // so even an empty list carries them.
    SMonitorMessage message;
    message.Type = kMonitorMessageMediaFilesList;
    message.Directory = command.Directory;
    message.DeviceID = command.DeviceID;
    message.MonitorsChain = command.MonitorsChain;
    message.ReceiveToken = command.ReceiveToken;
    message.StorageHostType = command.GetStorageHostType();
    message.StorageSource = command.StorageSource;
    szState = "GDSA";
    // Recordings have their own root; other storage sources are looked up by their number. Rename
    // and delete choose the same way, so they act on the directory the list showed.
    const std::u16string root = command.StorageSource == kStoragePurposeRecording
                                    ? GetRecordingsRoot()
                                    : GetFileRoot(command.StorageSource);
    if (root.empty()) {
        DistributeMonitorMessage(message, 0);
        return;
    }
    uint64_t total = 0;
    uint64_t freeBytes = 0;
    // Shifting by 20 bits turns bytes into units of 1,048,576: 5,368,709,120 free bytes become
    // 5120. The value is capped at INT32_MAX before the cast, and the field keeps its default when
    // the space cannot be read.
    if (GetAvailableDiskSpace(root, &total, &freeBytes))
        message.FreeSpaceMBytes = static_cast<int32_t>(std::min<uint64_t>(freeBytes >> 20, INT32_MAX));
    const std::u16string path = JoinPath(root, command.Directory);
    const bool serverStorage = command.TargetsServerStorage();

    szState = "FindDirs";
    std::vector<std::u16string> directories;
    // Directories come first in the message and are not filtered by permission; each carries just
    // its kind and name.
    ListSubdirectories(path, &directories);
    szState = "AddDirs";
    for (const std::u16string& name : directories) {
        SMediaFileEntry entry;
        entry.Kind = 4;
        entry.Name = name;
        message.MediaFiles.push_back(entry);
    }

    // Applied to files, not directories. When the command does not target the server's storage,
    // everything is permitted; otherwise the file's device and the permission for its kind are
    // checked for this connection.
    auto permitted = [&](int32_t deviceId, int32_t permission) {
        return !serverStorage || VerifyFileCommandPermission(deviceId, permission, pContext);
    };
    szState = "FindTextFiles";
    std::vector<std::u16string> names;
    ListFiles(path, u".txt", &names);
    szState = "AddTextFiles";
    for (const std::u16string& name : names) {
        int32_t deviceId = 0;
        int32_t kind = 0;
        int32_t permission = 0;
        // The name alone decides what a text file is, and the first matching pattern wins. Each
        // match also fills in deviceId, which the permission check below depends on. Text files
        // that match no pattern are left out.
        if (ClassifyLocationsLogName(name, &deviceId)) {
            kind = 5;
            permission = kPermissionLocations;
        } else if (ClassifyEventsLogName(name, &deviceId)) {
            kind = 7;
            permission = kPermissionEvents;
        } else if (ClassifyDebugLogName(name, &deviceId)) {
            kind = 8;
            permission = kPermissionLog;
        } else if (ClassifyTransfersListName(name, &deviceId)) {
            kind = 9;
            permission = kPermissionTransfers;
        } else {
            continue;
        }
        if (!permitted(deviceId, permission)) continue;
        SMediaFileEntry entry;
        entry.Kind = kind;
        entry.Name = name;
        // Passes the address of the entry's size, so one call fills both the time and the size.
        // These history files get no starting time.
        entry.EndingTime = LastWriteText(path + name, &entry.Size);
        message.MediaFiles.push_back(entry);
    }
    szState = "FindImages";
    names.clear();
    ListFiles(path, u".jpg", &names);
    szState = "AddImages";
    for (const std::u16string& name : names) {
        int32_t deviceId = 0;
        // The name must classify first, because the permission check uses the device id taken from
        // it.
        if (!ClassifyImageName(name, &deviceId) || !permitted(deviceId, kPermissionEvents)) continue;
        SMediaFileEntry entry;
        entry.Kind = 6;
        entry.Name = name;
        message.MediaFiles.push_back(entry);
    }
    szState = "Find Modem Diagnostic Files";
    names.clear();
    // The three listings collect in one vector and are then sorted by name, so the files appear in
    // one order instead of grouped by extension.
    for (const char16_t* suffix : {u".dml", u".bin", u".log"}) ListFiles(path, suffix, &names);
    std::sort(names.begin(), names.end());
    szState = "Are Modem Diagnostic Files";
    for (const std::u16string& name : names) {
        // These names give no device id, so the permission is checked for device 0, the server's
        // own storage.
        if (!IsDiagnosticFileName(name) || !permitted(0, kPermissionLog)) continue;
        SMediaFileEntry entry;
        entry.Kind = 10;
        entry.Name = name;
        message.MediaFiles.push_back(entry);
    }
    szState = "FindMediaFiles";
    names.clear();
    // A media set is listed once, through its .mfd description, not through each of its files.
    ListFiles(path, u".mfd", &names);
    szState = "AddMediaFiles";
    int32_t read = 0;
    size_t added = 0;
    for (const std::u16string& file : names) {
        // The counter is raised after this test, so with 20 files the thread yields before the 9th
        // and the 17th. Rejected files count as well, because reading their description costs the
        // same.
        if (read > 0 && read % kMediaFilesPerYield == 0) std::this_thread::yield();  // media recordings list
        ++read;
        // Cuts the four characters of ".mfd": the rest is the set's name, which the summary call
        // expects and which rename and delete take as command.Name.
        const std::u16string base = file.substr(0, file.size() - 4);
        SMediaFileEntry entry;
        bool local = false;
        // The summary writes straight into the entry. On failure the half-filled entry is dropped
        // with the continue.
        if (!CMediaRecorder::GetMediaFileSummary(path + base, &entry.Kind, &entry.StartingTime,
                                                 &entry.EndingTime, &entry.Duration,
                                                 &entry.MediaFileExtension, &entry.DeviceID,
                                                 &entry.VideoChannel, &entry.AudioChannel, &local)) {
            LogWithParameter(pLogger, u"Media file with bad status rejected from list", u"Directory",
                             command.Directory, u"File", file);
            continue;
        }
        // The device id comes from the description just read, so this check cannot move ahead of
        // the summary. Unlike the other kinds, a media set left out for lack of permission is
        // logged.
        if (!permitted(entry.DeviceID, kPermissionPlayback)) {
            LogWithParameter(pLogger, u"Media file with no permission rejected from list", u"Directory",
                             command.Directory, u"File", file);
            continue;
        }
        entry.Name = base;
        message.MediaFiles.push_back(entry);
        ++added;
    }
    // Tells apart two cases that look alike to the user: descriptions were found but all were
    // rejected, or the directory held nothing to show. Either way the message is still sent, so
    // the asker gets its answer.
    if (!names.empty() && added == 0)
        LogWithParameter(pLogger, u"No media files confirmed.", u"Directory", command.Directory);
    else if (message.MediaFiles.empty())
        LogWithParameter(pLogger, u"Empty directory items list.", u"Directory", command.Directory);
    szState = "DistributeMessage";
    DistributeMonitorMessage(message, 0);
}

namespace {

// The rename and delete checks shared by both commands. False (logged) when a name is unsafe.
bool CheckSetNames(IXMLLogger* pLogger, const SCaptureDeviceCommand& command, const char16_t* directoryText,
                   const char16_t* nameText, const char16_t* newNameText) {
    // The checks run in order and stop at the first failure, so one bad command logs one line with
    // the text chosen by the caller.
    if (!IsSafeDirectory(command.Directory)) {
        LogWithParameter(pLogger, directoryText, u"Directory", command.Directory);
        return false;
    }
    if (!IsPlainFileName(command.Name)) {
        LogWithParameter(pLogger, nameText, u"Filename", command.Name);
        return false;
    }
    // A null text means the command has no new name, as with delete, and NewName is then not
    // looked at.
    if (newNameText != nullptr && !IsPlainFileName(command.NewName)) {
        LogWithParameter(pLogger, newNameText, u"Filename", command.NewName);
        return false;
    }
    return true;
}

}  // namespace

bool CMessagingProtocolManagement::RenameRecordingCommand(const SCaptureDeviceCommand& command,
                                                          CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::RenRec");
    if (!CheckSetNames(m_pLogger.Get(), command, u"Rename recording invalid relative directory",
                       u"Rename recording invalid file name", u"Rename recording invalid new file name"))
        return false;
    const std::u16string root = command.StorageSource == kStoragePurposeRecording
                                    ? GetRecordingsRoot()
                                    : GetFileRoot(command.StorageSource);
    // No list is sent on this path or on the other failures below; the asker gets a fresh one only
    // after a successful rename.
    if (root.empty()) return false;
    const std::u16string path = JoinPath(root, command.Directory);
    if (pContext != nullptr && command.TargetsServerStorage()) {
        // The owner has to be found before the rename, while the description and the old name
        // still tell it. The connection needs both the command's access level and the manage
        // permission for that device. Without a context, or for storage other than the server's,
        // this check does not apply.
        const int32_t deviceId = DeviceOfStoredFile(path, command.Name);
        if (GetDefaultFileAccessLevel(pContext) < command.GetRequiredAccessLevel() ||
            !VerifyFileCommandPermission(deviceId, kPermissionManageFiles, pContext))
            return false;
    }
    if (!CMediaRecorder::RenameRecording(path, command.Name, command.NewName)) return false;
    // The renamed set shows up in a new list of the same directory, which serves as the reply.
    SendRecordingsList(command, pContext);
    return true;
}

bool CMessagingProtocolManagement::DeleteRecordingCommand(const SCaptureDeviceCommand& command,
                                                          CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::DelRec");
    if (!CheckSetNames(m_pLogger.Get(), command, u"Delete recording invalid relative directory",
                       u"Delete recording invalid file name", nullptr))
        return false;
    // Logged before the root and permission checks, so a request that is refused further down
    // leaves a line too.
    LogWithParameter(m_pLogger.Get(), u"Delete Recording Manually", u"Directory", command.Directory, u"File",
                     command.Name);
    const std::u16string root = command.StorageSource == kStoragePurposeRecording
                                    ? GetRecordingsRoot()
                                    : GetFileRoot(command.StorageSource);
    if (root.empty()) return false;
    const std::u16string path = JoinPath(root, command.Directory);
    if (pContext != nullptr && command.TargetsServerStorage()) {
        // The same rule as for rename: the device is read from the stored set, not taken from
        // command.DeviceID, which the peer fills in.
        const int32_t deviceId = DeviceOfStoredFile(path, command.Name);
        if (GetDefaultFileAccessLevel(pContext) < command.GetRequiredAccessLevel() ||
            !VerifyFileCommandPermission(deviceId, kPermissionManageFiles, pContext))
            return false;
    }
    // A set being written is not deleted under its recorder.
    CMediaRecordersCollection* pRecorders = GetMediaRecordersCollection();
    std::u16string extension;
    // Two files of the set are tested, the media file with the extension read from its description
    // and the .mif file. If a recorder is writing either one, the command fails and nothing is
    // removed.
    if (pRecorders != nullptr && CMediaRecorder::ReadMediaFileExtension(path + command.Name, &extension) &&
        (pRecorders->IsWritingFile(path, command.Name + extension) ||
         pRecorders->IsWritingFile(path, command.Name + u".mif")))
        return false;
    // Comes after all checks, because the description that names the owner and the extension may
    // go with the set.
    if (!CMediaRecorder::DeleteRecording(path, command.Name)) return false;
    SendRecordingsList(command, pContext);
    return true;
}

bool CMessagingProtocolManagement::DeleteDirectoryCommand(const SCaptureDeviceCommand& command,
                                                          CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::DelDir");
    // Empty passes IsSafeDirectory as the root itself, so it is refused here; otherwise the
    // command would address the whole storage.
    if (!IsSafeDirectory(command.Directory) || command.Directory.empty()) {
        LogWithParameter(m_pLogger.Get(), u"Delete directory invalid relative directory", u"Directory",
                         command.Directory);
        return false;
    }
    LogWithParameter(m_pLogger.Get(), u"Delete Recording Directory Manually", u"Directory",
                     command.Directory);
    // A tree can hold files of many devices, so the access level alone is checked and no
    // per-device permission.
    if (pContext != nullptr && command.TargetsServerStorage() &&
        GetDefaultFileAccessLevel(pContext) < command.GetRequiredAccessLevel()) {
        LogWithParameter(m_pLogger.Get(), u"Delete directory permission denied", u"Directory",
                         command.Directory);
        return false;
    }
    CMediaRecordersCollection* pRecorders = GetMediaRecordersCollection();
    // The recorders' collection does the deleting, so without it the command fails before anything
    // is touched.
    if (pRecorders == nullptr) return false;
    std::u16string relative;
    // Separators are unified and a trailing one is removed, so that the search for the last slash
    // below finds the parent: "a\b\" becomes "a/b".
    for (char16_t c : command.Directory) relative += c == u'\\' ? u'/' : c;
    RemoveTrailingPathSeparator(relative);
    // Gets the relative path and the storage source rather than a joined path, so the collection
    // has to find the root itself. A result of 0 or less counts as failure and sends no list.
    if (pRecorders->DeleteDirectory(relative, command.StorageSource) <= 0) return false;
    // The deleted directory can no longer be listed, so the reply shows its parent. Copying the
    // command keeps the chain, token and storage source of the request.
    SCaptureDeviceCommand parent = command;
    const size_t slash = relative.find_last_of(u'/');
    // "a/b" gives "a"; a single "a" has no slash and gives an empty directory, which lists the
    // root.
    parent.Directory = slash == std::u16string::npos ? std::u16string() : relative.substr(0, slash);
    SendRecordingsList(parent, pContext);
    return true;
}
