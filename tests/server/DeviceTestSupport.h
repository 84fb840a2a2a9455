#pragma once
// Helpers of the device-side server tests: a monitor conversation over a real connection context, a
// search of the manager's conversations by peer port, in-memory device conversations whose messages
// are handed straight to the manager's handlers, and text conversions.
#include <algorithm>
#include <cstdint>
#include <string>

#include "connection/MessageBuffer.h"
#include "connection/MessagingConnectionContext.h"
#include "foundation/Utf8.h"
#include "foundation/XMLElement.h"
#include "server/MessagingProtocolManagement.h"
#include "server/channels/MonitorChannel.h"
#include "server/collections/ConnectionContextsSet.h"
#include "tests/server/doubles/FakeMonitorHandler.h"
#include "tests/server/doubles/MemoryConnection.h"

namespace device_test {

inline std::u16string Utf16(const std::string& text) {
    return UTF8ToWide(text);
}
inline std::string Utf8(const std::u16string& text) {
    return WideToUTF8(text);
}

inline size_t Count(FakeMonitorHandler* pHandler, const std::string& call) {
    const std::vector<std::string> calls = pHandler->Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

// A logged-in monitor's conversation as the monitor side sees it, over the manager's real context
// (operator class: the test's monitor may do everything). Counted; the test holds it.
class ContextMonitorConversation : public IMonitorConversation {
  public:
    explicit ContextMonitorConversation(CMessagingConnectionContext* pContext) : m_pContext(pContext) {}
    CMessagingConnectionContext* GetContext() override { return m_pContext.Get(); }
    EConversationClass GetConversationClass() override { return EConversationClass::Operator; }
    bool IsServerSide() override { return m_pContext->IsServerSide(); }
    bool IsRelayEnabled() override { return true; }
    bool IsDirectConnectionMode() override { return false; }
    bool IsMonitorMessageReady() override { return true; }
    bool CanSendFileData() override { return true; }
    int32_t QueueDeviceToSend(uint32_t dwDeviceId) override {
        const int32_t iResult = m_pContext->QueueDeviceToSend(dwDeviceId);
        // The device's connection messages go out at once (an accepted conversation is not marked
        // ready before its first drained output).
        if (iResult == 2) m_pContext->SendPendingDeviceInfo();
        return iResult;
    }
    bool SendMessageByFormat(const void* pData, int32_t iLength, uint32_t dwSendClass) override {
        return m_pContext->SendMessageByFormat(pData, iLength, nullptr, dwSendClass);
    }
    bool SendDevicePacket(SBinaryPacketFields*) override { return false; }

  private:
    CStickyPtr<CMessagingConnectionContext> m_pContext;
};

// The manager's conversation whose peer uses `dwPort`, or null.
inline CStickyPtr<CMessagingConnectionContext> FindContextByRemotePort(CMessagingProtocolManagement* pManager,
                                                                       uint32_t dwPort) {
    CStickyPtr<CMessagingConnectionContext> found;
    for (uint32_t dwId = 1; dwId < 64; ++dwId) {
        CStickyPtr<CMessagingConnectionContext> context;
        if (pManager->FindConnectionContextById(dwId, context) != nullptr &&
            context->GetRemotePort() == dwPort)
            found = context;
    }
    return found;
}

// A conversation the manager accepted from `szPeer` over an in-memory connection. Deliver hands one
// element, wrapped in a "qvx:Message", to a handler of the manager as the context's reader would.
class MemoryConversation {
  public:
    using Handler = void (CMessagingProtocolManagement::*)(CMessagingConnectionContext*, SMessageBuffer*);

    // `connection` (made with MakeSticky) carries the conversation; a plain MemoryConnection when null.
    // With `iFormat` other than cfUnknown the conversation is an outgoing one of that format (what the
    // server sends on it reaches the connection); else an accepted one whose format is not known yet.
    MemoryConversation(CMessagingProtocolManagement* pManager, const char* szPeer,
                       CStickyPtr<MemoryConnection> connection = nullptr, int32_t iFormat = cfUnknown)
        : m_pManager(pManager), m_connection(std::move(connection)) {
        if (!m_connection) m_connection = MakeSticky<MemoryConnection>();
        m_context = MakeSticky<CMessagingConnectionContext>();
        m_context->StartTCPClientConnection(pManager, m_connection.Get(), iFormat == cfUnknown, szPeer,
                                            szPeer, 40000, false, nullptr, nullptr, iFormat, false);
    }
    ~MemoryConversation() {
        m_pManager->HandleConnectionTermination(m_context.Get());
        m_context->ReleaseResources();
    }
    CMessagingConnectionContext* Context() { return m_context.Get(); }

    bool Deliver(const std::string& element, Handler handler) {
        SMessageBuffer& buffer = m_buffer;
        buffer.strMessageText = "<qvx:Message xmlns:qvx=\"urn:quorvex:qvx\">" + element + "</qvx:Message>";
        buffer.xmlDocument = CXMLElement();
        const CXMLElementRef root = buffer.xmlDocument.LoadFromText(buffer.strMessageText);
        if (!root.IsValid()) return false;
        buffer.xmlCurrentElement = root.GetFirstChild();
        (m_pManager->*handler)(m_context.Get(), &buffer);
        buffer.xmlCurrentElement.Clear();
        return true;
    }

  private:
    CMessagingProtocolManagement* m_pManager;
    CStickyPtr<MemoryConnection> m_connection;
    CStickyPtr<CMessagingConnectionContext> m_context;
    SMessageBuffer m_buffer;
};

}  // namespace device_test
