/*
 * Turns browser requests for a device's web interface into device commands and copies the device's
 * answers back to the browser's connection. GET and POST share HandleRequest, which parses the
 * path, checks that the device, the conversation and its access rights allow the request, and then
 * sends the command through the host. The connection id travels in the command as its receive
 * token and comes back with the answer, so no table of open requests is needed. The connection
 * word remembers which device was asked, for the later continue commands.
 */
#include "sensors/DeviceInterfaceWebExtension.h"

#include <cstring>
#include <string>

#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "records/CaptureDeviceCommand.h"
#include "server/MessagingProtocolManagement.h"

// PackRecord shifts the device id left by 32 bits, which is undefined for a word of only 32 bits.
static_assert(sizeof(uintptr_t) >= 8, "a request record packs two 32-bit values into the connection word");

CDeviceInterfaceWebExtension::CDeviceInterfaceWebExtension() = default;

CDeviceInterfaceWebExtension::~CDeviceInterfaceWebExtension() = default;

void CDeviceInterfaceWebExtension::SetHost(IDeviceInterfaceHost* pHost) {
    // Declared before the lock because locals are destroyed in reverse order: the mutex is
    // released first, and only then the previous host.
    CStickyPtr<IDeviceInterfaceHost> old;
    CMutualExclusionLock lock(m_mutex);
    old = std::move(m_pHost);  // released after the lock, in case it was the last reference
    m_pHost = pHost;
}

void CDeviceInterfaceWebExtension::ReleaseResources() {
    SetHost(nullptr);
}

// Returns a counted reference taken under the lock. The caller then works on the host without the
// lock, and the host stays alive even if ReleaseResources runs meanwhile.
CStickyPtr<IDeviceInterfaceHost> CDeviceInterfaceWebExtension::GetHost() const {
    CMutualExclusionLock lock(m_mutex);
    return m_pHost;
}

uintptr_t CDeviceInterfaceWebExtension::PackRecord(int32_t deviceId, int32_t serviceIndex) {
    // Both values pass through uint32_t so that a negative index cannot spread its sign bits into
    // the device half. Device 58 with index 0 gives 0x0000003A00000000; index -1 fills only the
    // low half and unpacks to -1 again.
    return (static_cast<uintptr_t>(static_cast<uint32_t>(deviceId)) << 32) |
           static_cast<uintptr_t>(static_cast<uint32_t>(serviceIndex));
}

void CDeviceInterfaceWebExtension::UnpackRecord(uintptr_t word, int32_t* deviceId, int32_t* serviceIndex) {
    *deviceId = static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
    *serviceIndex = static_cast<int32_t>(static_cast<uint32_t>(word & 0xFFFFFFFFu));
}

bool CDeviceInterfaceWebExtension::HandleGet(IWebServerExtContext* pContext, const char* szTarget,
                                             bool bSendBody) {
    TRACE_FRAME("DIWE::HG");
    return HandleRequest(pContext, szTarget, false, bSendBody, nullptr, 0);
}

bool CDeviceInterfaceWebExtension::HandlePost(IWebServerExtContext* pContext, const char* szTarget,
                                              const uint8_t* pBody, int32_t iLength) {
    TRACE_FRAME("DIWE::HP");
    return HandleRequest(pContext, szTarget, true, true, pBody, iLength);
}

bool CDeviceInterfaceWebExtension::HandleRequest(IWebServerExtContext* pContext, const char* szTarget,
                                                 bool bPost, bool bSendBody, const uint8_t* pBody,
                                                 int32_t iLength) {
    if (pContext == nullptr || szTarget == nullptr) return false;
    const size_t targetLength = std::strlen(szTarget);
    // Cheap refusal first: most requests on the server's port are not for a device.
    if (targetLength < kDeviceInterfacePrefixLength ||
        std::memcmp(szTarget, kDeviceInterfacePrefix, kDeviceInterfacePrefixLength) != 0) {
        return false;
    }
    CStickyPtr<IDeviceInterfaceHost> host = GetHost();
    if (!host) return false;

    SDeviceInterfacePath path;
    const auto resolve = [&host](int32_t deviceId, const std::u16string& name) {
        return host->FindDeviceWebInterface(deviceId, name);
    };
    if (ParseDeviceInterfacePath(szTarget, targetLength, resolve, &path) != EDeviceInterfacePathResult::kOk)
        return false;
    uintptr_t* pRecord = pContext->GetConnectionData();
    if (pRecord == nullptr) return false;

    // An id of 0 parses as a valid number but names no device: it skips the lookup here and is
    // declined below, without the 404 reply.
    int32_t level = 0;
    if (path.DeviceId > 0 && !host->GetDeviceWebInterfaceLevel(path.DeviceId, path.ServiceIndex, &level))
        return pContext->WriteData(kNotFoundReply, kNotFoundReplyLength);
    const uint32_t connectionId = pContext->GetContextId();
    if (path.DeviceId <= 0 || !host->HasConnection(connectionId)) return false;

    *pRecord = PackRecord(path.DeviceId, path.ServiceIndex);
    // The level is the one the host just reported for this web interface. Without the right to it
    // no command is sent, and the result tells whether the challenge went out.
    if (!host->CanConnectionUseDevice(connectionId, path.DeviceId, level))
        return host->RequestAuthentication(connectionId);

    SCaptureDeviceCommand command;
    command.Type = bPost ? kCommandWebServicePost : kCommandWebServiceGet;
    command.DeviceID = path.DeviceId;
    command.Index = path.ServiceIndex;
    // The unsigned id may turn negative here; OnWebContent casts it back, which restores the same
    // 32 bits.
    command.ReceiveToken = static_cast<int32_t>(connectionId);
    command.Name = UTF8ToWide(path.Rest);
    if (bPost) {
        if (iLength > 0 && pBody != nullptr)
            command.Text = UTF8ToWide(reinterpret_cast<const char*>(pBody), static_cast<size_t>(iLength));
    } else {
        command.SendData = bSendBody;
        int64_t first = 0;
        int64_t length = 0;
        // Position and Size keep the command's defaults unless the request carries a range.
        if (pContext->GetRequestRange(&first, &length)) {
            command.Position = first;
            command.Size = length;
        }
    }
    host->SendCommandToDevice(command);
    return true;
}

void CDeviceInterfaceWebExtension::ContinueWithReadBlock(IWebServerExtContext* pContext) {
    TRACE_FRAME("DIWE::CWRB");
    if (pContext == nullptr) return;
    uintptr_t* pRecord = pContext->GetConnectionData();
    // A stored record has a device id above 0 in its upper half, so a word of 0 can only mean that
    // no request of this connection went to a device.
    if (pRecord == nullptr || *pRecord == 0) return;
    int32_t deviceId = 0;
    int32_t serviceIndex = 0;
    UnpackRecord(*pRecord, &deviceId, &serviceIndex);
    if (deviceId <= 0) return;
    CStickyPtr<IDeviceInterfaceHost> host = GetHost();
    if (!host) return;
    SCaptureDeviceCommand command;
    command.Type = kCommandWebServiceContinue;
    command.DeviceID = deviceId;
    command.Index = serviceIndex;
    command.ReceiveToken = static_cast<int32_t>(pContext->GetContextId());
    host->SendCommandToDevice(command);
}

void CDeviceInterfaceWebExtension::OnWebContent(int32_t iReceiveToken, const uint8_t* pData, int32_t iSize) {
    HandleWebCommand(static_cast<uint32_t>(iReceiveToken), pData, iSize);
}

void CDeviceInterfaceWebExtension::HandleWebCommand(uint32_t connectionId, const uint8_t* data,
                                                    int32_t length) {
    TRACE_FRAME("DIWE::HWC");
    if (data == nullptr || length <= 0) return;
    CStickyPtr<IDeviceInterfaceHost> host = GetHost();
    // The browser may have gone while the device was preparing its answer, so the connection is
    // looked up again for each block.
    if (!host || !host->HasConnection(connectionId)) return;
    host->WriteToConnection(connectionId, data, length);
}
