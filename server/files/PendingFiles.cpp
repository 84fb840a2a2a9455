// Recording, file transfer and file publishing through the manager. Not built yet: each operation
// does what a released manager does (false, 0 or null; nothing kept).
#include "server/MessagingProtocolManagement.h"

CMediaRecorderConfiguration* CMessagingProtocolManagement::GetMediaRecorderConfiguration() {
    return nullptr;
}
bool CMessagingProtocolManagement::GetRecordersStatus(SMaintenanceMessage*) {
    return false;
}
bool CMessagingProtocolManagement::IsRecorderWritingFile(const std::u16string&) {
    return false;
}
void CMessagingProtocolManagement::NotifyLocalRecordingStateChange(int32_t, int32_t, bool) {}
void CMessagingProtocolManagement::SetMaxPlaybackDataSize(int32_t iSize) {
    m_iMaxPlaybackDataSize = iSize;
}
