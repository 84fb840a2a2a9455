// File operations of the manager: the roots of the file transfer kinds, the permission of a file
// command, file publishing under the downloads root and the storage test.
//
// Names that come from peers are untrusted: a folder is accepted only as a relative path whose parts
// are plain names ('/' or '\' between them; no "..", no ".", no NUL, no ':' and no absolute form), a
// file name only as one plain name; both are resolved under their kind's root.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/FileHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "records/MaintenanceMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/messages/DevicePaths.h"

namespace {

constexpr int32_t kKindRecordings = 1;
constexpr int32_t kKindSoftwareUpdates = 2;
constexpr int32_t kKindDownloads = 3;
constexpr int32_t kPublishPort = 12654;
constexpr int32_t kFirstValidYear = 2013;
constexpr int32_t kLastValidYear = 2112;
constexpr int32_t kMaxPublishedNameAttempts = 100;
std::atomic<uint32_t> g_publishSerial{0};  // temporary names of concurrent publications differ
constexpr int32_t kPublishRefused = 1;        // "File Published" result of a requester without the right
constexpr uint32_t kPublishReplyPriority = 4;  // makes the temporary names of concurrent publications differ  // numbered names tried when the name is taken
constexpr int32_t kModifyRecordingsLevel = 6;  // publishing writes into the server's storage
constexpr uint64_t kMinimumVolumeSize = 0x40000000;
constexpr char kStorageTestText[] = "Hello Storage.\r\n";
constexpr int32_t kStorageTestLength = 16;

// Storage states.
constexpr int32_t kStorageUsable = 1;
constexpr int32_t kStorageNoTestFile = 2;
constexpr int32_t kStorageLowSpace = 3;
constexpr int32_t kStorageSmallVolume = 4;
constexpr int32_t kStorageTestFailed = 5;
constexpr int32_t kStorageNoSpaceInfo = 6;

std::u16string JoinPath(const std::u16string& root, const std::u16string& relative) {
    if (relative.empty()) return root;
    if (root.empty() || root.back() == u'/') return root + relative;
    return root + u"/" + relative;
}

}  // namespace

bool IsSafePlainFileName(const std::u16string& name) {
    if (name.empty() || name.size() > kMaxPeerFileNameLength || name == u"." || name == u"..") return false;
    for (const char16_t c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c < 0x20) return false;
    }
    return true;
}

bool NormalizeSafeRelativePath(const std::u16string& path, std::u16string* pNormalized) {
    if (path.size() > kMaxPeerPathLength) return false;
    std::u16string normalized;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && path[end] != u'/' && path[end] != u'\\') ++end;
        const std::u16string part = path.substr(start, end - start);
        // An empty part is a leading separator (absolute), a doubled one or a trailing one: only a
        // wholly empty path (the root itself) is taken.
        if (part.empty()) {
            if (path.empty()) break;
            return false;
        }
        if (!IsSafePlainFileName(part)) return false;
        if (!normalized.empty()) normalized.push_back(u'/');
        normalized += part;
        if (end == path.size()) break;
        start = end + 1;
    }
    if (pNormalized != nullptr) *pNormalized = normalized;
    return true;
}

void CMessagingProtocolManagement::SetFileTransferRoots(const std::u16string& wstrRecordings,
                                                        const std::u16string& wstrUpdates,
                                                        const std::u16string& wstrDownloads) {
    CMutualExclusionLock lock(m_mutexFileRoots);
    m_wstrRecordingsRoot = wstrRecordings;
    m_wstrUpdatesRoot = wstrUpdates;
    m_wstrDownloadsRoot = wstrDownloads;
    m_dwFileRootsGeneration.fetch_add(1, std::memory_order_acq_rel);
}

std::u16string CMessagingProtocolManagement::GetFileRoot(int32_t iKind) {
    CMutualExclusionLock lock(m_mutexFileRoots);
    switch (iKind) {
        case kKindRecordings:
            return m_wstrRecordingsRoot;
        case kKindSoftwareUpdates:
            return m_wstrUpdatesRoot;
        case kKindDownloads:
            return m_wstrDownloadsRoot;
        default:
            return std::u16string();
    }
}

std::u16string CMessagingProtocolManagement::GetFileTransferFolder(int32_t iPurpose) {
    return GetFileRoot(iPurpose);
}

bool CMessagingProtocolManagement::VerifyFileCommandPermission(int32_t iDeviceId, int32_t iPermission,
                                                               CMessagingConnectionContext* pContext) {
    const int32_t iRequired = GetCommandAccessLevel(iPermission);
    // Device id 0 names the server's own storage: the requester's file level decides.
    const int32_t iLevel =
        iDeviceId == 0 ? GetDefaultFileAccessLevel(pContext) : GetDeviceAccessLevel(iDeviceId, pContext);
    return iLevel >= iRequired;
}

int32_t CMessagingProtocolManagement::PublishFileData(const std::u16string& wstrHost,
                                                      const std::u16string& wstrFolder,
                                                      const std::u16string& wstrName, const uint8_t* pData,
                                                      int64_t llLength, std::u16string* pAddress) {
    TRACE_FRAME("MPM::PubF-2");
    std::u16string address =
        u"http://" + wstrHost + u":" + UTF8ToWide(std::to_string(kPublishPort)) + u"/Downloads/";
    SDateTime now;
    GetServerLocalTime(&now);
    if (now.year < kFirstValidYear || now.year > kLastValidYear) return 2;
    const std::u16string root = GetFileRoot(kKindDownloads);
    if (root.empty()) return 3;
    std::u16string relative;
    if (!NormalizeSafeRelativePath(wstrFolder, &relative) || !IsSafePlainFileName(wstrName) || llLength < 0 ||
        llLength > kMaxPublishedFileSize || (llLength > 0 && pData == nullptr))
        return 5;
    const std::u16string folder = JoinPath(root, relative);
    if (!CreateDirectoryPath(folder)) return 3;
    std::u16string webFolder = relative;
    for (char16_t& c : webFolder) {
        if (c == u' ') c = u'+';
    }
    if (!webFolder.empty()) address += webFolder + u"/";
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "%02d_%02d_%02d_", now.hour, now.minute, now.second);
    // The bytes go to a temporary file first and are moved under their name only when complete; the
    // move never replaces a file: a name already taken gets a number after the time.
    const std::u16string temporary =
        JoinPath(folder, u".publish-" + UTF8ToWide(std::to_string(g_publishSerial.fetch_add(1))) + u".partial");
    {
        CFileAccess file;
        if (!file.Open(temporary, CFileAccess::kModeCreateAlways, false)) return 4;
        int64_t llWritten = 0;
        while (llWritten < llLength) {
            const int32_t iChunk = static_cast<int32_t>(std::min<int64_t>(llLength - llWritten, 1 << 20));
            if (file.Write(pData + llWritten, iChunk) != iChunk) {
                file.Close();
                DeleteFileLogged(temporary);
                return 4;
            }
            llWritten += iChunk;
        }
    }
    for (int32_t iAttempt = 0; iAttempt < kMaxPublishedNameAttempts; ++iAttempt) {
        std::u16string fileName = UTF8ToWide(prefix);
        if (iAttempt > 0) fileName += UTF8ToWide(std::to_string(iAttempt)) + u"_";
        fileName += wstrName;
        const std::u16string target = JoinPath(folder, fileName);
        if (FileExists(target)) continue;
        if (MoveFileLogged(temporary, target)) {
            if (pAddress != nullptr) *pAddress = address + fileName;
            return 0;
        }
    }
    DeleteFileLogged(temporary);
    return 4;
}

void CMessagingProtocolManagement::AllowPublishingMessages(CMessagingConnectionContext* pContext) {
    if (pContext != nullptr && GetDefaultFileAccessLevel(pContext) >= kModifyRecordingsLevel)
        pContext->AllowAttachedMessages();
}

bool CMessagingProtocolManagement::ExecutePublishFile(CMessagingConnectionContext* pContext,
                                                      const SMaintenanceMessage& message) {
    TRACE_FRAME("MPM::PubF");
    // The requester learns the outcome: "File Published" with its token, the address and the result.
    auto answer = [&](int32_t iResult, const std::u16string& address) {
        if (pContext == nullptr) return;
        SMaintenanceMessage reply;
        reply.Type = kMaintenanceFilePublished;
        reply.ReceiveToken = message.ReceiveToken;
        reply.Address = address;
        reply.Result = iResult;
        std::string text;
        if (CreateXMLMessageString(reply, &text))
            pContext->SendXMLTextMessages(std::vector<std::string>{text}, kPublishReplyPriority);
    };
    // Publishing writes into the server's storage: the requester needs that right on its files.
    if (pContext != nullptr && GetDefaultFileAccessLevel(pContext) < kModifyRecordingsLevel) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Publish File Rejection (internal permissions)");
            pContext->AddRemoteAddressParameter(log);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        answer(kPublishRefused, std::u16string());
        return false;
    }
    const std::u16string host = pContext != nullptr && !pContext->GetLocalAddressText().empty()
                                    ? UTF8ToWide(pContext->GetLocalAddressText())
                                    : u"127.0.0.1";
    std::u16string address;
    const int32_t iResult =
        PublishFileData(host, message.Directory, message.FileName, message.BinaryData,
                        message.BinaryData != nullptr ? message.BinaryDataSize : 0, &address);
    if (iResult != 0 && IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage log(u"Publish File Failure");
        log.AddParameter(u"Result", iResult);
        log.AddParameter(u"File name", message.FileName);
        log.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    answer(iResult, iResult == 0 ? address : std::u16string());
    return iResult == 0;
}

void CMessagingProtocolManagement::CheckStorageFunctionalState() {
    TRACE_FRAME("MPM::ASFS");
    const std::u16string directory = GetFileRoot(kKindRecordings);
    uint64_t qwTotal = 0;
    uint64_t qwFree = 0;
    int32_t iState = kStorageUsable;
    if (directory.empty() || !GetAvailableDiskSpace(directory, &qwTotal, &qwFree)) {
        iState = kStorageNoSpaceInfo;
    } else {
        m_llStorageTotalSize.store(static_cast<int64_t>(qwTotal), std::memory_order_release);
        if (qwFree < qwTotal / 256) {
            iState = kStorageLowSpace;
        } else {
            iState = qwTotal < kMinimumVolumeSize ? kStorageSmallVolume : kStorageUsable;
            const std::u16string path = JoinPath(directory, u"TestFile.tmp");
            CFileAccess file;
            if (!file.Open(path, CFileAccess::kModeCreateAlways, false)) {
                iState = kStorageNoTestFile;
            } else {
                const int32_t iWritten = file.Write(kStorageTestText, kStorageTestLength);
                file.Close();
                if (!DeleteFileLogged(path) || iWritten < kStorageTestLength) iState = kStorageTestFailed;
            }
        }
    }
    SetStorageFreeSpaceState(iState);
}
