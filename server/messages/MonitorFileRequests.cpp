// The gate in front of a peer's file requests ("Request File Content", "Publish File"): who may ask,
// for which names, and how much.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/XMLLogMessage.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MaintenanceMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"

namespace {

constexpr size_t kMaxNameComponent = 255;  // characters of one directory or file name

bool IsSeparator(char16_t ch) {
    return ch == u'/' || ch == u'\\';
}

// One plain name: not empty, not "." or "..", no separator, control character or drive colon, within
// the cap.
bool IsPlainComponent(std::u16string_view component) {
    if (component.empty() || component.size() > kMaxNameComponent) return false;
    if (component == u"." || component == u"..") return false;
    for (char16_t ch : component)
        if (ch < 0x20 || ch == 0x7F || ch == u':' || IsSeparator(ch)) return false;
    return true;
}

// A relative directory: empty (the root itself) or plain components separated by '/' or '\'.
bool IsPlainRelativeDirectory(const std::u16string& wstrDirectory) {
    if (wstrDirectory.empty()) return true;
    if (IsSeparator(wstrDirectory.front())) return false;  // absolute
    size_t start = 0;
    while (start <= wstrDirectory.size()) {
        size_t end = start;
        while (end < wstrDirectory.size() && !IsSeparator(wstrDirectory[end])) ++end;
        const std::u16string_view component(wstrDirectory.data() + start, end - start);
        // One trailing separator is allowed ("logs/").
        if (!(component.empty() && end == wstrDirectory.size() && start > 0) && !IsPlainComponent(component))
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool CMessagingProtocolManagement::IsFileRequestAllowed(CMessagingConnectionContext* pContext,
                                                        const SMaintenanceMessage& message,
                                                        std::u16string* pReason) {
    auto refuse = [pReason](const char16_t* wszReason) {
        if (pReason != nullptr) *pReason = wszReason;
        return false;
    };
    if (pContext == nullptr || IsReleased()) return refuse(u"no conversation");
    // An installer this server offers is open to every peer, as over HTTP.
    if (message.Type == kMaintenanceRequestFileContent && IsOfferedSoftwareUpdateRequest(message) &&
        message.Size >= 0 && message.Offset >= 0 && message.Size <= kMaxFileRequestBytes)
        return true;
    CStickyPtr<CMonitorChannel> channel;
    const SConversationAccess access = DescribeConversationAccess(pContext, channel);
    if (access.eClass != EConversationClass::Operator &&
        (channel == nullptr || channel->GetIdentificationCount() == 0))
        return refuse(u"no logged-in monitor");
    SCaptureDeviceCommand request;
    request.Type = kCommandRequestFileContent;
    const int32_t iRequired = GetCommandAccessLevel(request.GetRequiredPermission());
    const int32_t iLevel = message.DeviceID != 0 ? GetDeviceAccessLevel(message.DeviceID, pContext)
                                                 : GetDefaultFileAccessLevel(pContext);
    if (!IsAccessLevelAtLeast(iLevel, iRequired < kAccessAdministrative ? iRequired : kAccessAdministrative))
        return refuse(u"access level");
    if (!IsPlainComponent(message.FileName)) return refuse(u"file name");
    if (!IsPlainRelativeDirectory(message.Directory)) return refuse(u"directory");
    if (message.Directory.size() + message.FileName.size() > kMaxFileRequestPath)
        return refuse(u"path length");
    // One request's size is capped; the offset only has to lie in the file, which the upload checks.
    if (message.Size < 0 || message.Offset < 0 || message.Size > kMaxFileRequestBytes)
        return refuse(u"size");
    // A publication always goes to the downloads folder; a file request names its category.
    const int32_t iCategory =
        message.Type == kMaintenancePublishFile ? kPurposeDownloads : message.FileTransferCategory;
    if (GetFileTransferFolder(iCategory).empty()) return refuse(u"category");
    return true;
}

void CMessagingProtocolManagement::LogFileRequestRefusal(CMessagingConnectionContext* pContext,
                                                         const SMaintenanceMessage& message,
                                                         const std::u16string& wstrReason) {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) return;
    CXMLLogMessage log(u"File request refused");
    log.AddParameter(u"Reason", wstrReason);
    log.AddParameter(u"Type", message.Type);
    pContext->AddRemoteAddressParameter(log);
    log.Log(m_pLogger.Get(), kLogLevelNormal);
}
