// Device messages, device commands through the server and the connection messages a monitor gets.
// Not built yet: each operation does what a released manager does (nothing; false, 0 or empty), so a
// peer's message is dropped, never half-handled.
#include "server/MessagingProtocolManagement.h"

void CMessagingProtocolManagement::HandleCaptureDeviceConfigMessage(CMessagingConnectionContext*,
                                                                    SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceStatusMessage(CMessagingConnectionContext*,
                                                                    SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceStatusExtensionMessage(CMessagingConnectionContext*,
                                                                             SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceRulesMessage(CMessagingConnectionContext*,
                                                                   SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceEvent(CMessagingConnectionContext*, SMessageBuffer*) {}
void CMessagingProtocolManagement::HandleCaptureDeviceCommandMessage(CMessagingConnectionContext*,
                                                                     SMessageBuffer*) {}
bool CMessagingProtocolManagement::DistributeDeviceEvent(const SCaptureDeviceEvent&) {
    return false;
}
bool CMessagingProtocolManagement::SendNetworkConnectionNotificationToMonitorHandlers(
    CMessagingConnectionContext*, bool) {
    return false;
}
bool CMessagingProtocolManagement::SendCommandToDevice(SCaptureDeviceCommand&, CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::SendCommandToDeviceFromComponent(SCaptureDeviceCommand&, bool) {
    return false;
}
bool CMessagingProtocolManagement::ExecuteLocalServerCommand(SCaptureDeviceCommand&,
                                                             CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::BuildConnectionMessages(CMessagingConnectionContext*,
                                                           std::vector<std::string>*) {
    return false;
}
bool CMessagingProtocolManagement::BuildConnectionMessagesForDevice(int32_t, std::vector<std::string>*,
                                                                    CMessagingConnectionContext*) {
    return false;
}
bool CMessagingProtocolManagement::VerifyFileCommandPermission(int32_t, int32_t,
                                                               CMessagingConnectionContext*) {
    return false;
}
std::u16string CMessagingProtocolManagement::GetFileTransferFolder(int32_t) {
    return std::u16string();
}
void CMessagingProtocolManagement::SendDeviceConnectionMessagesToMonitor(CMessagingConnectionContext*) {}
void CMessagingProtocolManagement::SendRecordersStatusToContext(CMessagingConnectionContext*) {}
