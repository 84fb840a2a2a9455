// The access rule of the server's stored files: who may fetch, rename or delete a file, decided by the
// device that owns it and the permission its kind needs.
#include <cstdint>
#include <string>
#include <string_view>

#include "connection/MessagingConnectionContext.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLElement.h"
#include "foundation/XMLLogMessage.h"
#include "recording/StoredFileNames.h"
#include "recording/StoredFilePath.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"

namespace {

// Device permissions of the stored file kinds.
constexpr int32_t kPermissionWatchVideo = 1;
constexpr int32_t kPermissionPlayback = 17;
constexpr int32_t kPermissionViewLocation = 23;
constexpr int32_t kPermissionViewEvents = 28;
constexpr int32_t kPermissionViewLog = 29;
constexpr int32_t kPermissionViewFileTransfers = 31;

// A file published into Downloads: stored as "HH_MM_SS_" (the time of its publication, two digits
// each) followed by the name it was published under.
bool IsPublishedFileName(const std::u16string& name) {
    constexpr size_t kPrefixLength = 9;
    if (name.size() <= kPrefixLength) return false;
    for (size_t i = 0; i < kPrefixLength; ++i) {
        const bool separator = i % 3 == 2;
        if (separator ? name[i] != u'_' : (name[i] < u'0' || name[i] > u'9')) return false;
    }
    return true;
}

// How a stored file's name alone identifies it.
enum ENameKind : int32_t {
    nkIdentified = 0,  // the name gives the device and the permission
    nkRecording = 1,   // a recording's file: its ".mfd" description gives the device
    nkUnknown = 2,     // a ".txt" or ".jpg" of no known kind
};

// In Downloads a published file belongs to no device (the file level decides). A ".txt" file must be
// a locations, events or debug log or a transfers list; a ".jpg" a still image; any other file is a
// recording's.
ENameKind IdentifyStoredFileName(int32_t iPurpose, const std::u16string& name, int32_t* piDeviceId,
                                 int32_t* piPermission) {
    if (iPurpose == CMessagingProtocolManagement::kPurposeDownloads && IsPublishedFileName(name)) {
        *piDeviceId = 0;
        *piPermission = 0;
        return nkIdentified;
    }
    std::u16string extension;
    GetFileExtension(name, extension);
    int32_t iDeviceId = 0;
    if (extension == u".txt") {
        if (ClassifyLocationsLogName(name, &iDeviceId)) {
            *piPermission = kPermissionViewLocation;
        } else if (ClassifyEventsLogName(name, &iDeviceId)) {
            *piPermission = kPermissionViewEvents;
        } else if (ClassifyDebugLogName(name, &iDeviceId)) {
            *piPermission = kPermissionViewLog;
        } else if (ClassifyTransfersListName(name, &iDeviceId)) {
            *piPermission = kPermissionViewFileTransfers;
        } else {
            return nkUnknown;
        }
        *piDeviceId = iDeviceId;
        return nkIdentified;
    }
    if (extension == u".jpg") {
        if (!ClassifyImageName(name, &iDeviceId)) return nkUnknown;
        *piDeviceId = iDeviceId;
        *piPermission = kPermissionWatchVideo;
        return nkIdentified;
    }
    return nkRecording;
}

// The device a stored file belongs to and the device permission that seeing it needs: from its name,
// or for a recording's file from the "qvx:DeviceID" of the ".mfd" description of the same base name.
// False when the file is none of these.
bool IdentifyStoredFile(int32_t iPurpose, const std::u16string& wstrPath, int32_t* piDeviceId,
                        int32_t* piPermission) {
    std::u16string directory = wstrPath;
    std::u16string name;
    SplitFileName(directory, name);
    const ENameKind kind = IdentifyStoredFileName(iPurpose, name, piDeviceId, piPermission);
    if (kind != nkRecording) return kind == nkIdentified;
    std::u16string extension;
    GetFileExtension(name, extension);
    const std::u16string description = wstrPath.substr(0, wstrPath.size() - extension.size()) + u".mfd";
    CXMLElement document;
    const CXMLElementRef root = document.LoadFromFile(description);
    if (!root.IsValid()) return false;
    int32_t iDeviceId = 0;
    const CXMLElementRef element = root.FindChild(u"qvx:DeviceID");
    if (!element.IsValid() || !element.GetTextInt(iDeviceId)) return false;
    *piDeviceId = iDeviceId;
    *piPermission = kPermissionPlayback;
    return true;
}

// The device whose own folder ("Device <id>", the first part of a relative directory when the
// recorder keeps separate device folders) holds `wstrDirectory`; 0 for a folder of no device.
int32_t DeviceOfFolder(const std::u16string& wstrDirectory) {
    constexpr std::u16string_view kPrefix = u"Device ";
    const size_t end = wstrDirectory.find_first_of(u"/\\");
    const std::u16string_view first = std::u16string_view(wstrDirectory).substr(0, end);
    if (first.size() <= kPrefix.size() || first.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
    int64_t llId = 0;
    for (const char16_t c : first.substr(kPrefix.size())) {
        if (c < u'0' || c > u'9') return 0;
        llId = llId * 10 + (c - u'0');
        if (llId > INT32_MAX) return 0;
    }
    return static_cast<int32_t>(llId);
}

// What every refusal of the rule logs: "Directory", "File", "Device" (for a device's file) and "Action".
void AddRefusalParameters(CXMLLogMessage& log, const std::u16string& wstrDirectory,
                          const std::u16string& wstrFileName, int32_t iDeviceId, const char16_t* wszAction) {
    log.AddParameter(u"Directory", wstrDirectory);
    log.AddParameter(u"File", wstrFileName);
    if (iDeviceId > 0) log.AddParameter(u"Device", iDeviceId);
    log.AddParameter(u"Action", wszAction);
}

}  // namespace

bool CMessagingProtocolManagement::IsLocalServerFileAccessAllowed(
    CMessagingConnectionContext* pContext, int32_t iPurpose, const std::u16string& wstrDirectory,
    const std::u16string& wstrFileName, const char16_t* wszAction, int32_t iPermission,
    int32_t iRequiredLevel) {
    TRACE_FRAME("MPM::ILSFAA");
    if (iPurpose == kPurposeSoftwareUpdates) return true;
    std::u16string path;
    const std::u16string root = GetFileTransferFolder(iPurpose);
    int32_t iDeviceId = 0;
    int32_t iFilePermission = 0;
    if (root.empty() || !ResolveStoredPath(root, wstrDirectory, wstrFileName, false, &path) ||
        !IdentifyStoredFile(iPurpose, path, &iDeviceId, &iFilePermission)) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Server file access denied of unidentified file");
            AddRefusalParameters(log, wstrDirectory, wstrFileName, 0, wszAction);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    return IsStoredFileOwnerAccessAllowed(pContext, wstrDirectory, wstrFileName, wszAction, iDeviceId,
                                          iPermission != 0 ? iPermission : iFilePermission, iRequiredLevel);
}

bool CMessagingProtocolManagement::IsMissingStoredFileAccessAllowed(
    CMessagingConnectionContext* pContext, int32_t iPurpose, const std::u16string& wstrDirectory,
    const std::u16string& wstrFileName, const char16_t* wszAction, int32_t iRequiredLevel) {
    TRACE_FRAME("MPM::IMSFAA");
    if (iPurpose == kPurposeSoftwareUpdates) return true;
    int32_t iDeviceId = 0;
    int32_t iPermission = 0;
    // Judged from the request alone: nothing on the disk may tell this answer from another one.
    if (IdentifyStoredFileName(iPurpose, wstrFileName, &iDeviceId, &iPermission) != nkIdentified) {
        iDeviceId = DeviceOfFolder(wstrDirectory);
        iPermission = kPermissionPlayback;
    }
    return IsStoredFileOwnerAccessAllowed(pContext, wstrDirectory, wstrFileName, wszAction, iDeviceId,
                                          iPermission, iRequiredLevel);
}

bool CMessagingProtocolManagement::IsStoredFileOwnerAccessAllowed(CMessagingConnectionContext* pContext,
                                                                  const std::u16string& wstrDirectory,
                                                                  const std::u16string& wstrFileName,
                                                                  const char16_t* wszAction,
                                                                  int32_t iDeviceId, int32_t iPermission,
                                                                  int32_t iRequiredLevel) {
    const bool bLog = IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal);
    if (iDeviceId < 1) {
        const int32_t iLevel = GetDefaultFileAccessLevel(pContext);
        if (IsAccessLevelAtLeast(iLevel, iRequiredLevel)) return true;
        if (bLog) {
            // The conversation's level and the one needed: a user can tell a missing login from a
            // login of too low a level.
            CXMLLogMessage log(u"Server file access denied by default permission");
            AddRefusalParameters(log, wstrDirectory, wstrFileName, 0, wszAction);
            log.AddParameter(u"Level", iLevel);
            log.AddParameter(u"Required level", iRequiredLevel);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    if (VerifyFileCommandPermission(iDeviceId, iPermission, pContext)) return true;
    if (bLog) {
        CXMLLogMessage log(u"Server file access denied by device feature");
        AddRefusalParameters(log, wstrDirectory, wstrFileName, iDeviceId, wszAction);
        log.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    return false;
}
