#pragma once
// The monitor channel's view of a connection context (IMonitorConversation over the context).
#include <atomic>
#include <cstdint>

#include "foundation/Sticky.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/AccessProfile.h"

class CMessagingConnectionContext;
class CConversationMonitorState;

// The class of the conversation: a conversation opened because a peer asked for it is remote;
// otherwise ClassifyConversation over the context (opened by this side, peer address, HTTP Host of
// the request being handled, the servers' single listen address `szServersAddress`, if any). `pState`
// may be null. The thread that delivers the context's input.
EConversationClass ClassifyMonitorConversation(CMessagingConnectionContext* pContext,
                                               CConversationMonitorState* pState,
                                               const char* szServersAddress = nullptr);

// A monitor channel's conversation: forwards to the connection context; the relay flag comes from the
// conversation's monitor state. The class is taken when the user logs in (on the context's own thread)
// and again at every later login on it. Create with MakeSticky. Any thread.
class CContextMonitorConversation : public IMonitorConversation {
  public:
    CContextMonitorConversation(CMessagingConnectionContext* pContext, CConversationMonitorState* pState,
                                EConversationClass eClass);
    ~CContextMonitorConversation() override;

    void SetConversationClass(EConversationClass eClass) { m_eClass.store(eClass); }

    CMessagingConnectionContext* GetContext() override;
    EConversationClass GetConversationClass() override { return m_eClass.load(); }
    bool IsServerSide() override;
    bool IsRelayEnabled() override;
    // Direct-connection mode is never set in this system (the manager's context flag is clear).
    bool IsDirectConnectionMode() override { return false; }
    bool IsMonitorMessageReady() override;
    bool CanSendFileData() override;
    int32_t QueueDeviceToSend(uint32_t dwDeviceId) override;
    // On the context itself (never on a parallel connection: messages keep their order).
    bool SendMessageByFormat(const void* pData, int32_t iLength, uint32_t dwSendClass) override;
    // On the context itself, queued without a copy where its connection allows.
    bool SendSharedMessageByFormat(ISharedBytes* pText, uint32_t dwSendClass) override;
    // An XML conversation's texts are its stream's bytes as they are: they go as one shared send,
    // all taken or none. Every other format frames each text: one send per text.
    int32_t SendSharedMessagesByFormat(ISharedBytes* pTexts, const int32_t* piEnds, int32_t iCount,
                                       uint32_t dwSendClass) override;
    // On the context, or for live video and audio on the parallel connection its chooser names.
    bool SendDevicePacket(SBinaryPacketFields* pPacket) override;

  private:
    CStickyPtr<CMessagingConnectionContext> m_pContext;
    CStickyPtr<CConversationMonitorState> m_pState;
    std::atomic<EConversationClass> m_eClass;
};
