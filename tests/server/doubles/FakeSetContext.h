#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/Sticky.h"

class IInternetConnection;
class INetworkConnectionsProvider;

// A conversation as the connections set sees it, with every answer the test's to set. Made with
// MakeSticky (a real counted object); `alive` counts live instances so tests can see that the set
// dropped its references. Hooks let a test re-enter the set from inside Disconnect and the periodic
// step. Fields written by the test before the object is shared; the counters are atomics.
class FakeSetContext : public virtual ISticky {
  public:
    static inline std::atomic<int32_t> alive{0};

    FakeSetContext() { ++alive; }
    ~FakeSetContext() override { --alive; }

    // Fields and operations the set calls directly.
    void SetContextId(uint32_t dwId) { contextId = dwId; }
    uint32_t GetContextId() const { return contextId.load(); }
    void Disconnect() {
        ++disconnects;
        if (onDisconnect) onDisconnect(this);
    }
    int32_t OnSchedulerPeriod() {
        ++periods;
        if (onPeriod) onPeriod(this);
        return periodResult.load();
    }
    bool IsConnected() const { return connected.load(); }
    bool IsServerSide() const { return serverSide; }
    void StartNewTrafficPeriod() { ++trafficPeriods; }
    const std::string& GetLocalAddressText() const { return localAddress; }
    bool IsOwnConnection(IInternetConnection* pConnection) { return pConnection == connection; }

    // The conversation queries.
    uintptr_t GetConnectionToken() const { return token; }
    INetworkConnectionsProvider* GetCommandContextID() const { return provider; }
    bool HoldsResources() const { return holdsResources.load(); }
    int32_t GetPriority() const { return priority; }
    void SetPriority(int32_t iPriority) { priority = iPriority; }
    bool MatchesEndpoint(INetworkConnectionsProvider* pProvider, const char16_t*, const char*,
                         const char* szRemote, uint32_t, uint32_t) {
        return matchesEndpoint && pProvider == provider && szRemote != nullptr;
    }
    bool AcceptDatagramIfMatches(INetworkConnectionsProvider*, const char16_t*, const char*, const char*,
                                 uint32_t, int32_t iLength) {
        if (!acceptsDatagrams) return false;
        ++datagrams;
        datagramBytes += iLength;
        return true;
    }
    bool MatchesRequestContextID(uint32_t dwId, int32_t* piPercentage) {
        if (dwId != requestId) return false;
        *piPercentage = percentage;
        return true;
    }
    bool IsFCMConnectionFor(const std::string& application, const std::string& sender) {
        return application == fcmApplication && sender == fcmSender;
    }
    void ForgetDevice(int32_t iDeviceId) { forgottenDevice = iDeviceId; }

    std::atomic<uint32_t> contextId{0};
    std::atomic<int32_t> disconnects{0};
    std::atomic<int32_t> periods{0};
    std::atomic<int32_t> trafficPeriods{0};
    std::atomic<int32_t> periodResult{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> holdsResources{true};
    std::atomic<int32_t> datagrams{0};
    std::atomic<int32_t> datagramBytes{0};
    std::atomic<int32_t> forgottenDevice{0};
    bool serverSide = false;
    bool matchesEndpoint = false;
    bool acceptsDatagrams = false;
    int32_t priority = 0;
    uintptr_t token = 0;
    uint32_t requestId = 0;
    int32_t percentage = 0;
    std::string fcmApplication;
    std::string fcmSender;
    std::string localAddress;
    IInternetConnection* connection = nullptr;
    INetworkConnectionsProvider* provider = nullptr;
    std::function<void(FakeSetContext*)> onDisconnect;
    std::function<void(FakeSetContext*)> onPeriod;
};
