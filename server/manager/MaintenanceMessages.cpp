// Maintenance messages. This build answers "Test Message" (the protocol's ping); the other types come
// with the device and monitor sides of the server and are refused (false) until then.
#include <string>
#include <vector>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "records/MaintenanceMessage.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr int32_t kTestMessage = 1;
constexpr int32_t kTestMessageReceived = 2;
constexpr uint32_t kPriorityImmediate = 0;  // the answer to a test goes out before queued messages

}  // namespace

void CMessagingProtocolManagement::HandleMaintenanceMessage(CMessagingConnectionContext* pContext,
                                                            SMessageBuffer* pBuffer) {
    TRACE_FRAME("MPM::HMainM-2");
    if (pContext == nullptr || IsReleased()) return;
    SMaintenanceMessage message;
    if (!ReadRecordWithAttachment(pContext, message, pBuffer)) return;
    HandleMaintenanceRecord(pContext, message);
}

bool CMessagingProtocolManagement::HandleMaintenanceRecord(CMessagingConnectionContext* pContext,
                                                           const SMaintenanceMessage& message) {
    TRACE_FRAME("MPM::HMainM");
    if (pContext == nullptr) return false;
    switch (message.Type) {
        case kTestMessage: {
            SMaintenanceMessage answer;
            answer.Type = kTestMessageReceived;
            std::string text;
            if (!CreateXMLMessageString(answer, &text)) return false;
            pContext->SendXMLTextMessages(std::vector<std::string>{text}, kPriorityImmediate);
            return true;
        }
        default:
            return false;
    }
}

bool CMessagingProtocolManagement::BuildApplicationIdentityMessage(CMessagingConnectionContext* pContext,
                                                                   std::string* pText) {
    (void)pContext;
    (void)pText;
    return false;  // the introduction messages come with the device side
}

void CMessagingProtocolManagement::SendRecordingStatusToMonitors() {}
