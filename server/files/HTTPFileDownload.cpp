// HTTP downloads of the server's stored files: the router's file pages and DoHTTPUpload, which hands
// the file to an upload agent in HTTP mode.
#include <cstdio>
#include <cstring>
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/Encodings.h"
#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"
#include "recording/StoredFilePath.h"
#include "server/files/HTTPFileTransferSide.h"

namespace {

constexpr int32_t kDownloadRequiredLevel = 5;  // "Passive": a file of no device

// The answer to a Range no byte of a file of `llFileSize` bytes lies in: 416 with the file's length
// in "Content-Range: bytes */LEN" (RFC 9110 section 15.5.17); the body only for a GET.
bool SendRangeNotSatisfiable(CMessagingConnectionContext* pContext, int64_t llFileSize, bool bSendBody) {
    constexpr char kText[] = "range not satisfiable\r\n";
    char header[200];
    const int iLength = std::snprintf(header, sizeof header,
                                      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%lld\r\n"
                                      "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s",
                                      static_cast<long long>(llFileSize), static_cast<int>(sizeof kText - 1),
                                      bSendBody ? kText : "");
    if (iLength <= 0 || iLength >= static_cast<int>(sizeof header)) return false;
    return pContext->SendRawData(header, iLength);
}

struct SStoredFilePage {
    const char* szBare;    // answered with a redirect to the prefix
    const char* szPrefix;  // followed by the relative path
    int32_t iPurpose;
};

constexpr SStoredFilePage kStoredFilePages[] = {
    {"/Recordings", "/Recordings/", CMessagingProtocolManagement::kPurposeRecordings},
    {"/Downloads", "/Downloads/", CMessagingProtocolManagement::kPurposeDownloads},
    {"/SoftwareUpdates", "/SoftwareUpdates/", CMessagingProtocolManagement::kPurposeSoftwareUpdates},
};

}  // namespace

bool CMessagingProtocolManagement::RouteStoredFileRequest(CMessagingConnectionContext* pContext,
                                                          const std::string& strPath, bool bSendBody) {
    if (pContext == nullptr) return false;
    // Case-sensitive, as sent.
    for (const SStoredFilePage& page : kStoredFilePages) {
        if (strPath == page.szBare) return pContext->SendHTTPRedirectPage(0, page.szPrefix, bSendBody);
        const size_t prefixLength = std::strlen(page.szPrefix);
        if (strPath.compare(0, prefixLength, page.szPrefix) == 0) {
            std::string relative = strPath.substr(prefixLength);
            UrlDecodeInPlace(relative);
            return DoHTTPUpload(pContext, page.iPurpose, relative, bSendBody);
        }
    }
    return false;
}

bool CMessagingProtocolManagement::DoHTTPUpload(CMessagingConnectionContext* pContext, int32_t iPurpose,
                                                const std::string& strRelativePath, bool bSendBody) {
    TRACE_FRAME("MPM::DoHTTPUp");
    if (pContext == nullptr || IsReleased() || !m_pFileTransfer) return false;
    const bool bLog = IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal);
    std::u16string directory = UTF8ToWide(strRelativePath);
    std::u16string name;
    SplitFileName(directory, name);
    std::u16string checked;
    const std::u16string root = GetFileTransferFolder(iPurpose);
    // A NUL (from "%00") would cut the name short on its way to the file system.
    if (strRelativePath.find('\0') != std::string::npos || root.empty() ||
        !ResolveStoredPath(root, directory, u"", false, &checked)) {
        if (bLog) {
            CXMLLogMessage log(u"Send http file invalid relative directory");
            log.AddParameter(u"Directory", directory);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    if (name.empty()) return SendHTMLFileList(pContext, iPurpose, directory, bSendBody);
    if (!IsPlainStoredFileName(name)) {
        if (bLog) {
            CXMLLogMessage log(u"Send http file invalid file name");
            log.AddParameter(u"Filename", name);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return false;
    }
    // The names were checked above: the path is the checked directory and the plain name.
    checked.reserve(checked.size() + 1 + name.size());
    AddTrailingPathSeparator(checked);
    checked += name;
    // A file that is not there: who could fetch it if it were is told so at once (the router's 404);
    // anyone else gets the challenge of a file they may not fetch, so that the answer does not tell
    // whether a file exists. Software updates are everyone's, there or not, so their existence is not
    // asked (two path lookups a request): the open below finds a missing one.
    const bool bAllowed =
        iPurpose == kPurposeSoftwareUpdates ||
        (FileExists(checked) ? IsLocalServerFileAccessAllowed(pContext, iPurpose, directory, name,
                                                              u"HTTP Download", 0, kDownloadRequiredLevel)
                             : IsMissingStoredFileAccessAllowed(pContext, iPurpose, directory, name,
                                                                u"HTTP Download", kDownloadRequiredLevel));
    if (!bAllowed)
        return SendRequestUserAuthenticationForHTTPConnection(pContext->GetContextId(), nullptr,
                                                              std::string());

    CUploadAgentsCollection& uploads = m_pFileTransfer->uploads;
    CStickyPtr<CFileUploadAgent> agent = uploads.FindAgentByWebContext(pContext);
    if (agent && agent->IsActive()) {
        // A request that arrives while the previous reply still streams: that reply is given up.
        uploads.CloseAgent(agent->GetIndex());
        agent = CStickyPtr<CFileUploadAgent>();
    }
    if (!agent) {
        // Closed below unless StartUpload leaves a transfer running: its activity check waits for that.
        agent = uploads.CreateAgent(true);
        if (!agent) return false;
        agent->SetProtocol(CFileUploadAgent::kProtocolHTTP);
        agent->SetWebContext(pContext);
    }
    SHTTPByteRange range = pContext->GetRequestByteRange();
    // The file reply carries no validator (no entity tag, no modification date), so no If-Range can
    // match it: a Range that comes with one is ignored and the whole file goes (RFC 9110 section
    // 13.1.5).
    if (range.bIfRange) range.eKind = SHTTPByteRange::brNone;
    if (!agent->OpenCheckedPath(iPurpose, root, checked, directory, name)) {
        uploads.CloseAgent(agent->GetIndex());
        return false;
    }
    int64_t llFirst = 0;
    int64_t llLength = 0;
    if (ResolveByteRange(range, agent->GetFileSize(), &llFirst, &llLength) == braNotSatisfiable) {
        // No byte of the file lies in the range: the file exists, so this is no 404.
        const int64_t llFileSize = agent->GetFileSize();
        uploads.CloseAgent(agent->GetIndex());
        return SendRangeNotSatisfiable(pContext, llFileSize, bSendBody);
    }
    if (!agent->SetUploadLocation(llFirst, llLength)) {
        uploads.CloseAgent(agent->GetIndex());
        return false;
    }
    if (bSendBody) {
        const bool bStarted = agent->StartUpload();
        // A reply that went whole with its header (a small file) leaves the agent nothing to do: it
        // goes now, with its file, as after a HEAD.
        if (!bStarted || !agent->IsActive()) uploads.CloseAgent(agent->GetIndex());
        return bStarted;
    }
    const bool bSent = agent->SendHTTPHeader();
    uploads.CloseAgent(agent->GetIndex());
    return bSent;
}
