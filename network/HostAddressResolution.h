#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/Stopwatch.h"
#include "network/AddressResolution.h"
#include "network/HostsFile.h"
#include "network/NameAnswerParser.h"
#include "network/NameQuery.h"
#include "network/TransportInterfaces.h"

// Turns a host name into an IPv4 address without the system's resolver. In this order: a dotted IPv4
// literal; the result of its own last lookup; the hosts file; then a query over UDP from a datagram
// listener of its own: a DNS query to every DNS server the connections provider reports (port 53) for
// a name with a dot, otherwise a NetBIOS name query broadcast on port 137 to every interface's
// broadcast address and to 255.255.255.255. An answer is taken only when it comes from a queried
// server and port and carries the query's random identifier and question; the requester then learns
// the address through its IAddressResolutionHandler. There is no timer: a requester without an answer
// calls Resolve again, and a name is queried again at most every 3 seconds.
//
// Always created as AutoDeleteThreadObjectImpl<CHostAddressResolution> (MakeSticky). While a query is
// under way the object is kept alive by the answer route of its datagram listener, until an answer
// resolves the name or Disconnect is called: a requester disconnects it before letting it go (the
// resolvers that CHostAddressResolutionFactory makes do that by themselves).
//
// Thread-safe: one lock guards the state; it is never held while the resolver calls out (the
// provider, the listener and senders, the handler). Resolve runs on the requester's thread, answers
// on the thread that polls the listener's socket.
class CHostAddressResolution : public IHostAddressResolver, public IPacketParser {
public:
    static constexpr int64_t kRequeryDelayUs = 3'000'000;  // a name is queried again at most this often

    explicit CHostAddressResolution(std::string hostsFilePath = kDefaultHostsFilePath);
    ~CHostAddressResolution() override;
    CHostAddressResolution(const CHostAddressResolution&) = delete;
    CHostAddressResolution& operator=(const CHostAddressResolution&) = delete;

    // True when the address of `szName` is known now: `*pAddressText` gets its dotted form. False
    // otherwise: when a query is under way, `pHandler` (may be null; replaces any earlier one; counted
    // until it is told or dropped) is told once an answer comes, on the polling thread, with no lock of
    // the resolver held. A name longer than 253 bytes, or with an empty label or one over 63 bytes, is
    // refused with result 21 and nothing is sent. `dwPort` is not used. Trace tag "HAR::Resolve".
    bool Resolve(const char* szName, uint32_t dwPort, std::string* pAddressText,
                 IAddressResolutionHandler* pHandler) override;
    // Drops the query under way and closes the datagram listener. When it returns, no handler call is
    // under way on another thread and none will start (an answer being delivered is waited for, so do
    // not call this while holding a lock that the handler takes). A pending (unanswered) name is
    // forgotten, so the next Resolve asks again at once; a resolved one stays cached.
    void Disconnect() override;

    // IPacketParser: one datagram that reached the resolver's listener (trace tag "HAR::PP"). A packet
    // handed over is given back before returning.
    int32_t ProcessPacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider* pProvider,
                          const char* szSenderAddress, uint32_t dwSenderPort, const void* pData,
                          int32_t iLength, IReturnablePacket* pPacket) override;
    // The listener reads into its own buffer.
    IReturnablePacket* AllocatePacketBuffer(void** ppData, int32_t* piSize) override;

    // The requester's settings, given before the first Resolve: the connections provider (not owned),
    // the local address and interface name the query socket is opened on and the broadcast interfaces
    // are chosen by (null or empty: any), and the requester's socket type (1 stream, 2 datagrams; kept
    // for the requester, not used by the resolution).
    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider);
    void SetLocalAddress(const char* szAddress);
    void SetLocalInterfaceName(const char16_t* wszName);
    void SetSocketType(int32_t iType);
    int32_t GetSocketType();
    // The hosts file searched before any query (default /etc/hosts).
    void SetHostsFilePath(const std::string& path);
    // With the flag set, the steps of every lookup and answer are printed to the standard output.
    void SetDebug(bool bDebug);

    // The dotted text of the address the last successful Resolve or answer gave.
    std::string GetAnswerAddress();
    // The last result code (EHostResolutionResult); 19 before any lookup.
    uint32_t GetLastResult();
    // Microseconds since the last lookup that went past the cache and the hosts file began (0 before
    // any).
    int64_t GetQueryElapsedMicroseconds();
    // The identifier of the query round under way or last started (0 before any).
    uint16_t GetQueryIdentifier();

private:
    // The query round under way: what an answer must match.
    struct SQueryRound {
        bool bActive = false;
        ENameAnswerKind kind = ENameAnswerKind::kDns;
        SNameAnswerExpectation expected;
        std::vector<uint32_t> servers;  // DNS: the addresses queried; answers come only from these
    };

    // The low-level chain (trace tag "HAR::ResLL2"): cache, hosts file, then a query round.
    uint32_t ResolveLowLevel(const std::string& name, std::string* pAddressText,
                             IAddressResolutionHandler* pHandler);
    // Starts a round for `name` (DNS or NetBIOS) and sends its queries; `pHandler` waits for the answer.
    uint32_t RunQueryRound(const std::string& name, IAddressResolutionHandler* pHandler);
    // Sends the query to one target (trace tag "HAR::ResLL4").
    uint32_t SendQuery(IPacketsReceiver* pListener, const std::string& target, uint16_t wPort,
                       const NameQueryBuffer& query, size_t length);
    // The broadcast addresses of the interfaces that match the interface name and local address
    // (trace tag "HAR::GBA").
    std::vector<std::string> GetBroadcastAddresses(INetworkConnectionsProvider* pProvider);
    // Ends any round under way; lock held. Returns its handler, to be released after the lock.
    CStickyPtr<IAddressResolutionHandler> AbandonRoundLocked();
    void Print(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

    CMutualExclusion m_mutex;
    std::string m_szLocalAddress;
    std::string m_szCachedName;
    std::string m_szAnswerAddress;
    std::u16string m_wszInterfaceName;
    INetworkConnectionsProvider* m_pProvider = nullptr;
    CStickyPtr<IPacketsReceiver> m_pListener;
    CStickyPtr<IAddressResolutionHandler> m_pHandler;
    uint32_t m_dwResolvedAddress = 0;  // the cached name's address, once resolved
    CStopwatch m_cacheStopwatch;
    bool m_bDebug = false;
    NameQueryBuffer m_queryBuffer{};
    int32_t m_iSocketType = 0;
    uint32_t m_dwLastResult = hrrNothingYet;
    std::string m_hostsFilePath;
    SQueryRound m_round;
    uint64_t m_generation = 0;  // changes whenever a round starts or is abandoned

    // Held while the handler is told, so that Disconnect can wait for a delivery on another thread.
    CMutualExclusion m_deliveryMutex;
};

// Makes resolvers for requesters (TCP connections, datagram senders, the time client): each is a
// handle over a CHostAddressResolution that disconnects it when the requester lets it go, so that a
// query left under way does not keep the resolver alive. Thread-safe.
class CHostAddressResolutionFactory : public IHostAddressResolverFactory {
public:
    // `hostsFilePath`: the hosts file the resolvers search.
    explicit CHostAddressResolutionFactory(std::string hostsFilePath = kDefaultHostsFilePath);
    CStickyPtr<IHostAddressResolver> CreateResolver(int32_t iSocketType,
                                                    INetworkConnectionsProvider* pProvider,
                                                    const char* szLocalAddress,
                                                    const char16_t* wszInterfaceName) override;

private:
    const std::string m_hostsFilePath;
};

// The process's factory of system resolvers (searching /etc/hosts). Lives until the process ends.
IHostAddressResolverFactory* GetHostAddressResolutionFactory();

// Installs GetHostAddressResolutionFactory in the host resolver registry, so that TCP connections and
// datagram senders resolve names with it. Called once at start-up. Thread-safe.
void InstallHostAddressResolution();
