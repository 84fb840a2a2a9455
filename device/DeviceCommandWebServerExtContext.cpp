#include "device/DeviceCommandWebServerExtContext.h"

#include "device/WebClientUploadAgents.h"
#include "records/MonitorMessage.h"

namespace {
constexpr int32_t kDeviceSendMode = 4;  // every monitor message from the device side
}  // namespace

CDeviceCommandWebServerExtContext::CDeviceCommandWebServerExtContext(IDeviceMessagingManager* pManager,
                                                                     CWebClientUploadAgents* pAgents,
                                                                     const SCaptureDeviceCommand& command)
    : m_pManager(pManager), m_pAgents(pAgents), m_command(command) {
    // The attachment belongs to whoever delivered the command; the context may outlive it.
    m_command.BinaryData = nullptr;
    m_command.BinaryDataSize = 0;
}

bool CDeviceCommandWebServerExtContext::WriteData(const void* pData, int32_t iLength) {
    if (!m_pManager || iLength < 0 || (pData == nullptr && iLength > 0)) return false;
    SMonitorMessage message;
    message.Type = kMonitorMessageWebContent;
    message.MonitorsChain = m_command.MonitorsChain;
    message.DeviceID = m_command.DeviceID;
    message.ReceiveToken = m_command.ReceiveToken;
    // Borrowed for the call: the manager has sent the attachment when it returns.
    message.BinaryData = static_cast<const uint8_t*>(pData);
    message.BinaryDataSize = iLength;
    return m_pManager->DistributeMonitorMessage(message, kDeviceSendMode) > 0;
}

bool CDeviceCommandWebServerExtContext::GetRequestRange(int64_t* pllFirst, int64_t* pllLength) {
    if (pllFirst != nullptr) *pllFirst = m_command.Position;
    if (pllLength != nullptr) *pllLength = m_command.Size;
    return true;
}

void CDeviceCommandWebServerExtContext::SetWebClientAgent(IWebClientAgent* pAgent) {
    if (m_pAgents) m_pAgents->SetAgent(this, pAgent);
}
