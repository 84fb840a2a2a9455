#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/Stopwatch.h"
#include "foundation/XMLLogger.h"
#include "network/AddressResolution.h"
#include "network/NetworkAddressChangesListener.h"
#include "network/TransportInterfaces.h"

class CEarthTime;
class IGlobalTimeProbe;
class ITimestampSyncProbe;
class INetworkConnectionsProvider;

// The querier of one local address: resolves the server name, holds the datagram listener bound to
// the local address and the sender made from it, and remembers the request it is waiting on.
// Always created as AutoDeleteThreadObjectImpl<CETInterface>. Every field is guarded by its owner's
// lock (CEarthTime); the owner releases that lock around every call out.
class CETInterface : public IAddressResolutionHandler {
public:
    CETInterface(CEarthTime* pOwner, INetworkConnectionsProvider* pProvider, std::u16string wszInterfaceName,
                 std::string szLocalAddress, std::string szServerName);
    ~CETInterface() override = default;
    CETInterface(const CETInterface&) = delete;
    CETInterface& operator=(const CETInterface&) = delete;

    // Stores the address and sends the query (trace tag "ETI::HAR").
    void HandleAddressResolution(const char* szAddressText, uint32_t dwAddress) override;

    // Set once at creation.
    INetworkConnectionsProvider* const m_pProvider;
    const std::u16string m_wszInterfaceName;
    const std::string m_szLocalAddress;

    // Guarded by the owner's lock.
    CEarthTime* m_pOwner;  // null once the interface is removed
    std::string m_szServerName;
    std::string m_szServerAddress;  // the resolved dotted address
    CStickyPtr<IPacketsReceiver> m_pListener;
    CStickyPtr<IPacketsSender> m_pSender;
    CStickyPtr<IHostAddressResolver> m_pResolver;
    uint32_t m_dwLocalPort = 0;
    bool m_bQuerySent = false;
    bool m_bAnswered = false;
    bool m_bTimeComputed = false;
    bool m_bAwaitingReply = false;  // a request is out and no reply to it was taken yet
    uint64_t m_qwRequestNonce = 0;  // the transmit timestamp of that request
    CStopwatch m_roundTrip;
};

// The network time client: one SNTP query per local address to the NTP server (UDP port 123), the
// round trip halved, and the result given to the relay manager's probes. Follows local addresses as
// an address-change listener: an interface per (provider, interface name, local address).
//
// A reply is taken only from the server's resolved address and port 123, when it echoes the random
// transmit timestamp of the interface's outstanding request as its originate timestamp and carries a
// non-zero stratum and transmit time; one reply per request.
//
// Always created as AutoDeleteThreadObjectImpl<CEarthTime> (MakeSticky). Thread-safe: its lock guards
// the interfaces, the times and the settings, and is released around every call out (provider,
// listener, sender, resolver, probes, logger). Replies come on the polling thread; queries and address
// changes on the relay manager's threads.
class CEarthTime : public IPacketParser, public INetworkAddressChangesListener {
public:
    // The NTP server asked unless SetServerName says otherwise.
    static constexpr const char* kDefaultServerName = "pool.ntp.org";

    CEarthTime();
    // Disconnects every interface.
    ~CEarthTime() override;
    CEarthTime(const CEarthTime&) = delete;
    CEarthTime& operator=(const CEarthTime&) = delete;

    // Every interface sends a query (trace tag "ET::STQs").
    void SendTimeQueries();

    // A reply (trace tag "ET::PP"). Checked and, when taken, turned into the server time and local
    // time and reported to the probes.
    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                          const char* szSenderAddress, uint32_t dwSenderPort, const void* pData, int32_t iLength,
                          IReturnablePacket* pPacket) override;
    // Offers no buffer.
    IReturnablePacket* AllocatePacketBuffer(void** ppData, int32_t* piSize) override;

    // Finds or creates the interface for this address; while the time is not known yet it queries at
    // once (trace tag "ET::HNNA").
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                 int32_t iType, int32_t iRank, const char* szAddress) override;
    // Removes and disconnects every interface of this provider, interface name and address (trace tag
    // "ET::HNAL").
    void HandleLostNetworkAddresses(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                    int32_t iType, int32_t iRank, const char* szAddress) override;
    // Closes every interface's sender, listener and resolver (trace tag "ETIV::Disc").
    void Disconnect() override;

    // Settings, set by the relay manager. The probes are not counted: they must outlive the client or
    // be cleared (with the listeners disconnected) before they go.
    void SetLogger(IXMLLogger* pLogger);
    void SetGlobalTimeProbe(IGlobalTimeProbe* pProbe);
    void SetTimestampSyncProbe(ITimestampSyncProbe* pProbe);
    // The server asked by interfaces created afterwards.
    void SetServerName(const std::string& szServerName);
    // Where resolvers come from (not owned; null: numeric hosts only).
    void SetResolverFactory(IHostAddressResolverFactory* pFactory);
    // Also print each accepted reply on standard output.
    void SetPrintFlag(bool bPrint);

    // State, read under the lock.
    bool IsTimeKnown();
    bool IsReplyReceived();
    uint64_t GetServerTime();  // NTP timestamp of the last accepted reply's midpoint
    int64_t GetLocalTime();    // local UTC microseconds since 1601 at that moment
    size_t GetInterfaceCount();

    // Sends a query from `pInterface` to `szServerAddress` (trace tag "ETI::STQ"); used by the
    // interface when its lookup completes.
    void SendQueryTo(CETInterface* pInterface, const std::string& szServerAddress);

private:
    void SendTimeQuery(CETInterface* pInterface);
    CStickyPtr<CETInterface> FindInterface(INetworkConnectionsProvider* pProvider, const char16_t* wszInterfaceName,
                                           const char* szLocalAddress);
    void DisconnectInterface(CETInterface* pInterface);

    CMutualExclusion m_mutex;
    std::vector<CStickyPtr<CETInterface>> m_interfaces;
    CStickyPtr<IXMLLogger> m_pLogger;
    ITimestampSyncProbe* m_pTimestampSyncProbe = nullptr;
    IGlobalTimeProbe* m_pGlobalTimeProbe = nullptr;
    IHostAddressResolverFactory* m_pResolverFactory = nullptr;
    uint64_t m_qwServerTime = 0;
    int64_t m_llLocalTime = 0;
    std::string m_szServerName = kDefaultServerName;
    bool m_bReplyReceived = false;
    bool m_bTimeKnown = false;
    bool m_bPrint = false;
};
