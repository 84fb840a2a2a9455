// Push notifications to mobile applications through the manager. Not built yet: each operation does
// what a released manager does (false; nothing sent, nothing kept).
#include "server/MessagingProtocolManagement.h"

bool CMessagingProtocolManagement::EnqueueFCMDataMessage(const std::u16string&, const std::string&,
                                                         const void*, int32_t) {
    return false;
}
bool CMessagingProtocolManagement::HandleFCMClientRequest(CMessagingConnectionContext*, const uint8_t*,
                                                          int32_t) {
    return false;
}
void CMessagingProtocolManagement::MessageFromDevice(const std::u16string&, const std::string&, void*) {}
void CMessagingProtocolManagement::DeviceUnreachable(const std::u16string&, const std::string&) {}
void CMessagingProtocolManagement::DeviceRemoved(int32_t) {}
