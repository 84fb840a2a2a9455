#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/SocketObjectFactory.h"

class CSystemNetworkInterfaces;
class ISocketTrafficListener;

// The process-wide socket factory (see INetworkConnectionsProvider). It makes the socket objects
// through its socket object factory, registers their sockets with the socket traffic listener, keeps
// the list of local IPv4 addresses (from its interface list, which it owns and fills at construction),
// and reads DNS servers from the resolver configuration file.
//
// Thread-safe: the address list is guarded by the provider's lock; the factory operations take no lock
// of their own. The listener and the factory are set at start-up, before other threads use them.
class CSocketConnectionsProvider : public INetworkConnectionsProvider {
public:
    static constexpr const char* kDefaultResolverConfigPath = "/etc/resolv.conf";

    // `resolverConfigPath`: the file the DNS servers are read from.
    explicit CSocketConnectionsProvider(std::string resolverConfigPath = kDefaultResolverConfigPath);
    ~CSocketConnectionsProvider() override;
    CSocketConnectionsProvider(const CSocketConnectionsProvider&) = delete;
    CSocketConnectionsProvider& operator=(const CSocketConnectionsProvider&) = delete;

    CStickyPtr<IInternetConnection> CreateReliableConnection() override;
    CStickyPtr<IConnectionsListener> CreateConnectionsServer(const char* szLocalAddress, uint32_t* pdwPort,
                                                             IConnectionProtocolManagement* pManager) override;
    CStickyPtr<IPacketsReceiver> CreateDatagramsListener(const char16_t* wszInterfaceName, const char* szLocalAddress,
                                                         uint32_t* pdwPort, bool bBroadcast,
                                                         IPacketParser* pParser) override;
    CStickyPtr<IPacketsSender> CreateDatagramSender() override;
    void ReservedSlot4(uintptr_t) override {}
    int32_t ReservedSlot5() override { return 3; }
    bool ReservedSlot6() override { return true; }
    uint32_t ReservedSlot7() override { return 0; }
    int32_t GetLocalIPAddressesCount() override { return FindLocalIPAddresses(); }
    bool IsLocalIPAddress(const char* szAddress) override;
    bool GetLocalIPAddress(int32_t iIndex, char* szBuffer, size_t bufferSize) override;
    INetworkInterfaces* GetNetworkInterfaces() override;
    int32_t GetDNSServerAddresses(const std::u16string& wszInterfaceName, const std::string& szLocalAddress,
                                  std::vector<std::string>* pAddresses) override;
    uint32_t ReservedSlot13() override { return 0; }
    void AddSocketHandler(ISocketTrafficHandler* pHandler) override;
    void RemoveSocketHandler(ISocketTrafficHandler* pHandler) override;
    void RemoveSocketHandlerBeforeClose(ISocketTrafficHandler* pHandler) override;
    void UpdateSocketHandler(ISocketTrafficHandler* pHandler) override;

    // Re-reads the local addresses from the interface list (unless the list is kept) and returns their
    // number.
    int32_t FindLocalIPAddresses();
    // With `bKeep` set, the address count is answered from the kept list without a refresh.
    void SetKeepList(bool bKeep);
    // The readiness loop that serves the sockets it makes (not owned; null: sockets are not registered).
    void SetSocketTrafficListener(ISocketTrafficListener* pListener);
    // What makes the socket objects (not owned). Until one is set, the factory operations return null.
    void SetSocketObjectFactory(ISocketObjectFactory* pFactory);

private:
    CMutualExclusion m_mutex;
    bool m_bKeepList = false;
    std::vector<std::string> m_localAddresses;
    std::unique_ptr<CSystemNetworkInterfaces> m_pNetworkInterfaces;
    std::atomic<ISocketTrafficListener*> m_pSocketTrafficListener{nullptr};
    std::atomic<ISocketObjectFactory*> m_pObjectFactory{nullptr};
    const std::string m_resolverConfigPath;
};

// The one provider of the process, made on the first call and destroyed at exit. Thread-safe.
CSocketConnectionsProvider* GetSocketConnectionsProvider();

// The IPv4 name servers of resolver configuration text ("nameserver a.b.c.d" lines), in order, as
// dotted quads; other lines, IPv6 servers, 0.0.0.0 and 255.255.255.255 are skipped.
std::vector<std::string> ParseResolverNameServers(const std::string& text);
