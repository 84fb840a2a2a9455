#pragma once
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "network/NetworkConnectionsProvider.h"
#include "network/NetworkInterfacesVector.h"
#include "network/RelayCoreServices.h"

// Doubles for the address entries and the providers map without sockets: an interface list whose
// system answer the test writes, a provider whose datagram listeners only record what was asked of
// them, and the relay server's contexts set.

// An interface list whose addresses the test sets; Update reports them as the system would.
class ScriptedNetworkInterfaces : public CNetworkInterfacesVector {
public:
    struct Address {
        std::u16string name;
        std::string address;
    };
    explicit ScriptedNetworkInterfaces(INetworkConnectionsProvider* provider) : CNetworkInterfacesVector(provider) {}

    bool Update() override {
        CMutualExclusionLock lock(GetLock());
        ClearPresentFlags();
        bool changed = false;
        for (const Address& item : addresses) {
            if (Set(item.name.c_str(), item.address.c_str(), "", "")) changed = true;
        }
        return DropUnseen() > 0 || changed;
    }

    std::vector<Address> addresses;
};

class FakePacketsSender : public IPacketsSender {
public:
    bool SetTarget(const char*, bool, bool, uint32_t) override { return true; }
    int32_t Send(const void*, int32_t iLength, IDataTransportHandler*, uintptr_t) override { return iLength; }
    const char* GetAddress() override { return ""; }
    uint32_t GetPort() override { return 0; }
    bool IsValid() override { return true; }
    void Disconnect() override {}
};

// A listener that binds nothing: it remembers its address and port and whether it was closed.
class FakePacketsReceiver : public IPacketsReceiver {
public:
    FakePacketsReceiver(std::u16string name, std::string address, uint32_t port)
        : m_name(std::move(name)), m_address(std::move(address)), m_port(port) {}
    CStickyPtr<IPacketsSender> CreateSender() override {
        ++senders;
        return CStickyPtr<IPacketsSender>(MakeSticky<FakePacketsSender>().Get());
    }
    int32_t GetPort() override { return static_cast<int32_t>(m_port); }
    const char* GetAddress() override { return m_address.c_str(); }
    const char16_t* GetInterfaceName() override { return m_name.c_str(); }
    void Disconnect() override { closed = true; }

    std::atomic<bool> closed{false};
    std::atomic<int> senders{0};

private:
    std::u16string m_name;
    std::string m_address;
    uint32_t m_port;
};

class FakeNetworkProvider : public INetworkConnectionsProvider {
public:
    // `withInterfaces`: whether the provider has an interface list (automatic mode needs one).
    explicit FakeNetworkProvider(bool withInterfaces = true) {
        if (withInterfaces) interfaces = std::make_unique<ScriptedNetworkInterfaces>(this);
    }

    CStickyPtr<IInternetConnection> CreateReliableConnection() override { return {}; }
    CStickyPtr<IConnectionsListener> CreateConnectionsServer(const char*, uint32_t*,
                                                             IConnectionProtocolManagement*) override {
        return {};
    }
    // Port 0 gets the next free port from 41000. Fails for the addresses in `failingAddresses`.
    CStickyPtr<IPacketsReceiver> CreateDatagramsListener(const char16_t* name, const char* address, uint32_t* port,
                                                         bool, IPacketParser*) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        const std::string text = address != nullptr ? address : "";
        if (failingAddresses.count(text) != 0) return {};
        if (*port == 0) *port = m_nextPort++;
        auto receiver = MakeSticky<FakePacketsReceiver>(name != nullptr ? name : u"", text, *port);
        receivers.push_back(receiver);
        return CStickyPtr<IPacketsReceiver>(receiver.Get());
    }
    CStickyPtr<IPacketsSender> CreateDatagramSender() override { return {}; }
    void ReservedSlot4(uintptr_t) override {}
    int32_t ReservedSlot5() override { return 3; }
    bool ReservedSlot6() override { return true; }
    uint32_t ReservedSlot7() override { return 0; }
    int32_t GetLocalIPAddressesCount() override {
        ++addressCounts;
        return interfaces ? interfaces->GetCount() : 0;
    }
    bool IsLocalIPAddress(const char*) override { return false; }
    bool GetLocalIPAddress(int32_t, char*, size_t) override { return false; }
    INetworkInterfaces* GetNetworkInterfaces() override { return interfaces.get(); }
    int32_t GetDNSServerAddresses(const std::u16string&, const std::string&, std::vector<std::string>*) override {
        return 0;
    }
    uint32_t ReservedSlot13() override { return 0; }
    void AddSocketHandler(ISocketTrafficHandler*) override {}
    void RemoveSocketHandler(ISocketTrafficHandler*) override {}

    // "10.0.0.1:41000" for every receiver made and not closed, in creation order ("*" for no address).
    std::vector<std::string> OpenReceivers() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> open;
        for (const auto& receiver : receivers) {
            if (receiver->closed) continue;
            const std::string address = receiver->GetAddress();
            open.push_back((address.empty() ? std::string("*") : address) + ":" +
                           std::to_string(receiver->GetPort()));
        }
        return open;
    }
    // Sets the scripted addresses (name, address pairs).
    void SetAddresses(std::vector<ScriptedNetworkInterfaces::Address> addresses) {
        interfaces->addresses = std::move(addresses);
    }

    std::unique_ptr<ScriptedNetworkInterfaces> interfaces;
    std::set<std::string> failingAddresses;
    std::vector<CStickyPtr<FakePacketsReceiver>> receivers;
    std::atomic<int> addressCounts{0};

private:
    std::mutex m_mutex;
    uint32_t m_nextPort = 41000;
};

// The relay server's contexts set: records "provider-key address" per request and answers a count.
class RecordingContextsSet : public IConnectionContextsSet {
public:
    int32_t DisconnectByLocalAddress(INetworkConnectionsProvider*, const char* szLocalAddress) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        calls.push_back(szLocalAddress);
        return answer;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return calls;
    }

    int32_t answer = 2;
    std::vector<std::string> calls;

private:
    std::mutex m_mutex;
};
