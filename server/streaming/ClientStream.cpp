// Client streams: this side pushes a device's channels to an outside RTMP server as a publisher.
#include <map>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "server/MessagingProtocolManagement.h"

struct CMessagingProtocolManagement::SClientStreams {
    CMutualExclusion lock;
    std::map<CMessagingConnectionContext*, int> streams;
};

void CMessagingProtocolManagement::SClientStreamsDeleter::operator()(SClientStreams* p) const {
    delete p;
}

bool CMessagingProtocolManagement::IsClientStreamConversation(CMessagingConnectionContext* pContext) {
    if (!m_pClientStreams) return false;
    CMutualExclusionLock lock(m_pClientStreams->lock);
    return m_pClientStreams->streams.count(pContext) != 0;
}

bool CMessagingProtocolManagement::HandleClientStreamRTMPMessage(CMessagingConnectionContext*,
                                                                 const SRTMPMessage&) {
    return false;
}

void CMessagingProtocolManagement::HandleClientStreamTermination(CMessagingConnectionContext* pContext) {
    if (!m_pClientStreams) return;
    CMutualExclusionLock lock(m_pClientStreams->lock);
    m_pClientStreams->streams.erase(pContext);
}

bool CMessagingProtocolManagement::HandleRTMPClientHandshake(CMessagingConnectionContext*) {
    return false;
}

uint32_t CMessagingProtocolManagement::StartLiveStreamToServer(const std::string&, int32_t, int32_t,
                                                               int32_t) {
    return 0;
}
