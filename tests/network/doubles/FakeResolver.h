#pragma once
#include <atomic>
#include <string>

#include "network/AddressResolution.h"
#include "network/HostResolverRegistry.h"
#include "platform/Socket.h"

// A resolver that knows one name. In answer-at-once mode it resolves it in Resolve; otherwise it
// keeps the handler (counted) and answers when the test calls Answer (as the polling thread would).
class FakeResolver : public IHostAddressResolver {
public:
    static inline std::string knownName = "peer.test";
    static inline std::string knownAddress = "127.0.0.1";
    static inline bool answerAtOnce = true;
    static inline std::atomic<int> created{0};
    static inline FakeResolver* last = nullptr;

    void Disconnect() override {
        ++disconnects;
        m_handler = nullptr;
    }
    bool Resolve(const char* szName, uint32_t, std::string* pAddressText, IAddressResolutionHandler* pHandler) override {
        ++resolves;
        if (szName == nullptr || knownName != szName) return false;
        if (!answerAtOnce) {
            m_handler = pHandler;
            return false;
        }
        *pAddressText = knownAddress;
        return true;
    }
    // Delivers the pending answer. True when a handler was waiting.
    bool Answer() {
        CStickyPtr<IAddressResolutionHandler> handler = std::move(m_handler);
        if (!handler) return false;
        handler->HandleAddressResolution(knownAddress.c_str(), platform::ParseIpv4Address(knownAddress.c_str()));
        return true;
    }

    std::atomic<int> disconnects{0};
    std::atomic<int> resolves{0};
    int32_t socketType = 0;
    INetworkConnectionsProvider* provider = nullptr;

private:
    CStickyPtr<IAddressResolutionHandler> m_handler;
};

class FakeResolverFactory : public IHostAddressResolverFactory {
public:
    CStickyPtr<IHostAddressResolver> CreateResolver(int32_t iSocketType, INetworkConnectionsProvider* pProvider,
                                                    const char*, const char16_t*) override {
        ++FakeResolver::created;
        CStickyPtr<FakeResolver> resolver = MakeSticky<FakeResolver>();
        resolver->socketType = iSocketType;
        resolver->provider = pProvider;
        FakeResolver::last = resolver.Get();
        return CStickyPtr<IHostAddressResolver>(resolver.Get());
    }
};

// Installs the fake factory for one test and the numeric one again after it.
class ScopedFakeResolver {
public:
    explicit ScopedFakeResolver(bool answerAtOnce = true) {
        FakeResolver::answerAtOnce = answerAtOnce;
        FakeResolver::created = 0;
        FakeResolver::last = nullptr;
        SetHostResolverFactory(&m_factory);
    }
    ~ScopedFakeResolver() { SetHostResolverFactory(nullptr); }

private:
    FakeResolverFactory m_factory;
};
