/*
 * Routes network events to the forwarding agent that owns the connection or receiver. Two maps,
 * guarded by one lock, tie each registered connection to a TCP agent and each receiver to a UDP
 * agent, and hold a reference to it until it is unregistered or replaced. The event methods copy
 * that reference under the lock and call the agent after giving the lock back. Datagram buffers
 * come from AllocatePacketBuffer and are given back in ProcessPacket.
 */
#include "device/forwarding/ForwardingEventRouter.h"

#include <memory>

#include "device/forwarding/TCPAgent.h"
#include "device/forwarding/UDPAgent.h"
#include "foundation/TraceFrame.h"
#include "records/BinaryPacketInterfaces.h"

CForwardingEventRouter& CForwardingEventRouter::Instance() {
    // Never destroyed: connections of other static objects may still report during exit.
    static CForwardingEventRouter* const router = new CForwardingEventRouter();
    return *router;
}

// A null argument is ignored. Registering a connection again replaces its agent.
void CForwardingEventRouter::RegisterConnection(IInternetConnection* pConnection, CTCPAgent* pAgent) {
    if (pConnection == nullptr || pAgent == nullptr) return;
    // Declared before the lock, so it is destroyed after it on every way out. If this was the last
    // reference, the agent's destructor runs without m_lock held.
    CStickyPtr<CTCPAgent> previous;
    CMutualExclusionLock lock(m_lock);
    CStickyPtr<CTCPAgent>& slot = m_connections[pConnection];
    previous = slot;  // released after the lock is given back
    slot = pAgent;
    lock.Unlock();
}

void CForwardingEventRouter::UnregisterConnection(IInternetConnection* pConnection) {
    CStickyPtr<CTCPAgent> agent;
    CMutualExclusionLock lock(m_lock);
    auto it = m_connections.find(pConnection);
    if (it == m_connections.end()) return;
    // Taken out of the map first, so that erasing the entry cannot destroy the agent under the
    // lock.
    agent = std::move(it->second);
    m_connections.erase(it);
    lock.Unlock();
}

void CForwardingEventRouter::RegisterReceiver(IPacketsReceiver* pReceiver, CUDPAgent* pAgent) {
    if (pReceiver == nullptr || pAgent == nullptr) return;
    CStickyPtr<CUDPAgent> previous;
    CMutualExclusionLock lock(m_lock);
    CStickyPtr<CUDPAgent>& slot = m_receivers[pReceiver];
    previous = slot;
    slot = pAgent;
    lock.Unlock();
}

void CForwardingEventRouter::UnregisterReceiver(IPacketsReceiver* pReceiver) {
    CStickyPtr<CUDPAgent> agent;
    CMutualExclusionLock lock(m_lock);
    auto it = m_receivers.find(pReceiver);
    if (it == m_receivers.end()) return;
    agent = std::move(it->second);
    m_receivers.erase(it);
    lock.Unlock();
}

size_t CForwardingEventRouter::GetRegisteredCount() const {
    CMutualExclusionLock lock(m_lock);
    return m_connections.size() + m_receivers.size();
}

int32_t CForwardingEventRouter::ManageConnectionProtocol(bool, const char*, const char* szRemoteAddress,
                                                         uint32_t dwRemotePort, const char*, uint32_t,
                                                         IInternetConnection* pConnection, int32_t iEvent,
                                                         INetworkConnectionsProvider*) {
    TRACE_FRAME("FER::MCP");
    CStickyPtr<CTCPAgent> agent;
    {
        CMutualExclusionLock lock(m_lock);
        auto it = m_connections.find(pConnection);
        if (it == m_connections.end()) return 0;
        // The copy keeps the agent alive during the call even if another thread unregisters it. An
        // agent can therefore still get an event just after UnregisterConnection has returned.
        agent = it->second;
    }
    agent->OnConnectionEvent(pConnection, szRemoteAddress, dwRemotePort, iEvent);
    return 0;
}

int32_t CForwardingEventRouter::ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*,
                                              const char*, uint32_t, const void* pData, int32_t iLength,
                                              IReturnablePacket* pPacket) {
    TRACE_FRAME("FER::PP");
    CStickyPtr<CUDPAgent> agent;
    {
        CMutualExclusionLock lock(m_lock);
        auto it = m_receivers.find(pReceiver);
        // No early return for an unknown receiver, unlike the connection case: the packet below
        // must be given back either way, or its buffer would leak.
        if (it != m_receivers.end()) agent = it->second;
    }
    // The agent copies the datagram into its answer packet; the buffer is done with afterwards.
    if (agent) agent->OnDatagram(static_cast<const uint8_t*>(pData), iLength);
    if (pPacket != nullptr) pPacket->ReturnToPool();
    return 0;
}

namespace {

// A receive buffer for one forwarded datagram, made per datagram and freed when given back.
class CForwardedDatagramBuffer final : public IReturnablePacket {
  public:
    uint8_t* Data() { return m_data.get(); }
    // Deletes the object at the closing brace, so it must come from new, be given back exactly
    // once and not be touched afterwards.
    void ReturnToPool() override { std::unique_ptr<CForwardedDatagramBuffer> self(this); }

  private:
    // make_unique zeroes the array, so each new buffer starts cleared.
    std::unique_ptr<uint8_t[]> m_data =
        std::make_unique<uint8_t[]>(static_cast<size_t>(CForwardingEventRouter::kDatagramBufferSize));
};

}  // namespace

// Ownership passes to the caller, who ends it with ReturnToPool; *ppData points into the buffer
// and is valid only until then. If either output pointer is null, nothing is allocated.
IReturnablePacket* CForwardingEventRouter::AllocatePacketBuffer(void** ppData, int32_t* piSize) {
    if (ppData == nullptr || piSize == nullptr) return nullptr;
    auto buffer = std::make_unique<CForwardedDatagramBuffer>();
    *ppData = buffer->Data();
    *piSize = kDatagramBufferSize;
    return buffer.release();
}
