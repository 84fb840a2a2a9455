#include "server/messages/MonitorConversation.h"

#include "connection/MessagingConnectionContext.h"
#include "records/BinaryPacketFields.h"
#include "server/messages/MonitorSide.h"

EConversationClass ClassifyMonitorConversation(CMessagingConnectionContext* pContext,
                                               CConversationMonitorState* pState,
                                               const char* szServersAddress) {
    if (pContext == nullptr) return EConversationClass::Remote;
    if (pState != nullptr && pState->bOpenedForPeer.load()) return EConversationClass::Remote;
    // An HTTP or RTSP request without Host from a loopback peer is local; one whose Host names another
    // site is remote.
    return ClassifyConversation(!pContext->IsServerSide(), pContext->GetRemoteAddress().c_str(),
                                pContext->GetRequestHost(), szServersAddress);
}

CContextMonitorConversation::CContextMonitorConversation(CMessagingConnectionContext* pContext,
                                                         CConversationMonitorState* pState,
                                                         EConversationClass eClass)
    : m_pContext(pContext), m_pState(pState), m_eClass(eClass) {}

CContextMonitorConversation::~CContextMonitorConversation() = default;

CMessagingConnectionContext* CContextMonitorConversation::GetContext() {
    return m_pContext.Get();
}

bool CContextMonitorConversation::IsServerSide() {
    return m_pContext->IsServerSide();
}

bool CContextMonitorConversation::IsRelayEnabled() {
    return !m_pState || m_pState->bRelay.load();
}

bool CContextMonitorConversation::IsMonitorMessageReady() {
    return m_pContext->IsMonitorMessageReady();
}

bool CContextMonitorConversation::CanSendFileData() {
    return m_pContext->CanSendFileData();
}

int32_t CContextMonitorConversation::QueueDeviceToSend(uint32_t dwDeviceId) {
    return m_pContext->QueueDeviceToSend(dwDeviceId);
}

namespace {

// Live media packets carry their stream index, and the receiving media stream puts them back in that
// order whichever connection brought them: only these may leave on any of several parallel
// connections to one server. Everything else keeps the order of its conversation.
bool MayTakeAnyParallelConnection(const SBinaryPacketFields* pPacket) {
    return pPacket->m_bptPacketType == bptVideo || pPacket->m_bptPacketType == bptAudio;
}

}  // namespace

// Messages stay on the conversation they were given to: the pieces of one answer (a web reply's header
// and body, a status and its updates) would reach the peer out of order over two connections.
bool CContextMonitorConversation::SendMessageByFormat(const void* pData, int32_t iLength,
                                                      uint32_t dwSendClass) {
    return m_pContext->SendMessageByFormat(pData, iLength, nullptr, dwSendClass);
}

bool CContextMonitorConversation::SendSharedMessageByFormat(ISharedBytes* pText, uint32_t dwSendClass) {
    return m_pContext->SendSharedMessageByFormat(pText, dwSendClass);
}

int32_t CContextMonitorConversation::SendSharedMessagesByFormat(ISharedBytes* pTexts, const int32_t* piEnds,
                                                                int32_t iCount, uint32_t dwSendClass) {
    if (iCount == 1 || m_pContext->GetConnectionFormat() == cfXML)
        return m_pContext->SendSharedMessageByFormat(pTexts, dwSendClass) ? iCount : 0;
    return SendMessagesOneByOne(pTexts, piEnds, iCount, dwSendClass);
}

// Live media leaves on the conversation the context's chooser of parallel connections picks (the
// automatic connection with keep-all), else on the context itself.
bool CContextMonitorConversation::SendDevicePacket(SBinaryPacketFields* pPacket) {
    // The packet is its own completion handler: its pending send ends when the bytes went out.
    if (pPacket == nullptr) return false;
    if (!MayTakeAnyParallelConnection(pPacket)) return m_pContext->SendPacketWithHandler(pPacket, pPacket);
    CStickyPtr<CMessagingConnectionContext> holder;
    return m_pContext->GetPreferredContext(holder)->SendPacketWithHandler(pPacket, pPacket);
}
