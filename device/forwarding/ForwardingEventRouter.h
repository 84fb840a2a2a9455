#pragma once
#include <map>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"
#include "network/TransportInterfaces.h"

class CTCPAgent;
class CUDPAgent;

// The one event sink that every forwarding connection and datagram listener is given. Connections and
// listeners keep a plain pointer to their event sink and may deliver an event while another thread
// closes the agent; so they never point at an agent. This router lives for the whole process (it is
// never destroyed), finds the agent that owns the reporting connection or listener under its lock,
// takes a counted reference to it and delivers the event after unlocking. An agent unregisters its
// connections and listeners before it lets them go, so an event that comes later finds no agent and
// is dropped.
//
// Keys are the connection and listener objects themselves; the agent holds a reference to each key
// while it is registered, so no key address can be reused by another object meanwhile.
// Thread-safe: every operation may be called from any thread.
class CForwardingEventRouter final : public IConnectionProtocolManagement, public IPacketParser {
  public:
    // The process-wide router.
    static CForwardingEventRouter& Instance();

    // Routes the events of `pConnection` to `pAgent` (a reference to the agent is kept) until
    // UnregisterConnection. Registering a connection again replaces its agent.
    void RegisterConnection(IInternetConnection* pConnection, CTCPAgent* pAgent);
    void UnregisterConnection(IInternetConnection* pConnection);
    // Routes the datagrams of `pReceiver` to `pAgent` (referenced) until UnregisterReceiver.
    void RegisterReceiver(IPacketsReceiver* pReceiver, CUDPAgent* pAgent);
    void UnregisterReceiver(IPacketsReceiver* pReceiver);

    // How many connections and receivers are registered (tests).
    size_t GetRegisteredCount() const;

    // IConnectionProtocolManagement: delivers the event to the connection's agent, if any.
    int32_t ManageConnectionProtocol(bool bAccepted, const char* szRemoteHost, const char* szRemoteAddress,
                                     uint32_t dwRemotePort, const char* szLocalAddress, uint32_t dwLocalPort,
                                     IInternetConnection* pConnection, int32_t iEvent,
                                     INetworkConnectionsProvider* pProvider) override;
    // IPacketParser: delivers the datagram to the receiver's agent, if any.
    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                          const char* szSenderAddress, uint32_t dwSenderPort, const void* pData,
                          int32_t iLength, IReturnablePacket* pPacket) override;
    // Offers a buffer of kDatagramBufferSize bytes, so that a forwarded service's datagrams up to the
    // largest UDP payload arrive whole (the listener's own buffer holds 4096 bytes). The buffer is
    // freed when it is given back, which ProcessPacket does once the agent has sent the datagram on.
    IReturnablePacket* AllocatePacketBuffer(void** ppData, int32_t* piSize) override;

    static constexpr int32_t kDatagramBufferSize = 65536;

  private:
    CForwardingEventRouter() = default;

    mutable CMutualExclusion m_lock;  // guards both maps
    std::map<IInternetConnection*, CStickyPtr<CTCPAgent>> m_connections;
    std::map<IPacketsReceiver*, CStickyPtr<CUDPAgent>> m_receivers;
};
