// The access rule of the server's stored files: who may fetch, rename or delete a file, decided by the
// device that owns it and the permission its kind needs.
#include <string>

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

// The device a stored file belongs to and the device permission that seeing it needs. In Downloads a
// published file belongs to no device (the file level decides). A ".txt" file must be a locations,
// events or debug log or a transfers list; a ".jpg" a still image; any other file is a recording whose
// ".mfd" description (the same base name) gives the device. False when the file is none of these.
bool IdentifyStoredFile(int32_t iPurpose, const std::u16string& wstrPath, int32_t* piDeviceId,
                        int32_t* piPermission) {
    std::u16string directory = wstrPath;
    std::u16string name;
    SplitFileName(directory, name);
    if (iPurpose == CMessagingProtocolManagement::kPurposeDownloads && IsPublishedFileName(name)) {
        *piDeviceId = 0;
        *piPermission = 0;
        return true;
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
            return false;
        }
        *piDeviceId = iDeviceId;
        return true;
    }
    if (extension == u".jpg") {
        if (!ClassifyImageName(name, &iDeviceId)) return false;
        *piDeviceId = iDeviceId;
        *piPermission = kPermissionWatchVideo;
        return true;
    }
    const std::u16string description = wstrPath.substr(0, wstrPath.size() - extension.size()) + u".mfd";
    CXMLElement document;
    const CXMLElementRef root = document.LoadFromFile(description);
    if (!root.IsValid()) return false;
    const CXMLElementRef element = root.FindChild(u"qvx:DeviceID");
    if (!element.IsValid() || !element.GetTextInt(iDeviceId)) return false;
    *piDeviceId = iDeviceId;
    *piPermission = kPermissionPlayback;
    return true;
}

}  // namespace

bool CMessagingProtocolManagement::IsLocalServerFileAccessAllowed(
    CMessagingConnectionContext* pContext, int32_t iPurpose, const std::u16string& wstrDirectory,
    const std::u16string& wstrFileName, const char16_t* wszAction, int32_t iPermission,
    int32_t iRequiredLevel) {
    TRACE_FRAME("MPM::ILSFAA");
    if (iPurpose == kPurposeSoftwareUpdates) return true;
    const bool bLog = IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal);
    auto refuse = [&](const char16_t* wszText, int32_t iDeviceId) {
        if (bLog) {
            CXMLLogMessage log(wszText);
            log.AddParameter(u"Directory", wstrDirectory);
            log.AddParameter(u"File", wstrFileName);
            if (iDeviceId > 0) log.AddParameter(u"Device", iDeviceId);
            log.AddParameter(u"Action", wszAction);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    };
    std::u16string path;
    const std::u16string root = GetFileTransferFolder(iPurpose);
    int32_t iDeviceId = 0;
    int32_t iFilePermission = 0;
    if (root.empty() || !ResolveStoredPath(root, wstrDirectory, wstrFileName, false, &path) ||
        !IdentifyStoredFile(iPurpose, path, &iDeviceId, &iFilePermission))
        return refuse(u"Server file access denied of unidentified file", 0);
    if (iDeviceId < 1) {
        const int32_t iLevel = GetDefaultFileAccessLevel(pContext);
        if (IsAccessLevelAtLeast(iLevel, iRequiredLevel)) return true;
        if (bLog) {
            // The conversation's level and the one needed: a user can tell a missing login from a
            // login of too low a level.
            CXMLLogMessage log(u"Server file access denied by default permission");
            log.AddParameter(u"Directory", wstrDirectory);
            log.AddParameter(u"File", wstrFileName);
            log.AddParameter(u"Action", wszAction);
            log.AddParameter(u"Level", iLevel);
            log.AddParameter(u"Required level", iRequiredLevel);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    if (VerifyFileCommandPermission(iDeviceId, iPermission != 0 ? iPermission : iFilePermission, pContext))
        return true;
    return refuse(u"Server file access denied by device feature", iDeviceId);
}
