#pragma once
#include <atomic>
#include <string>

#include "network/HostAddressResolver.h"
#include "platform/Socket.h"

// A resolver that knows one name. In answer-at-once mode it resolves it in Resolve; otherwise it
// keeps the handler and answers when the test calls Answer (as the polling thread would).
class FakeResolver : public IHostAddressResolver {
public:
    static inline std::string knownName = "peer.test";
    static inline std::string knownAddress = "127.0.0.1";
    static inline bool answerAtOnce = true;
    static inline std::atomic<int> created{0};
    static inline FakeResolver* last = nullptr;
    static inline int64_t queryElapsedUs = 0;

    static CStickyPtr<IHostAddressResolver> Make() {
        ++created;
        CStickyPtr<FakeResolver> resolver = MakeSticky<FakeResolver>();
        last = resolver.Get();
        return CStickyPtr<IHostAddressResolver>(resolver.Get());
    }

    void Disconnect() override {
        ++disconnects;
        m_handler = nullptr;
    }
    bool Resolve(const char* szName, uint32_t, uint32_t* pdwAddress, IAddressResolutionHandler* pHandler) override {
        ++resolves;
        if (szName == nullptr || knownName != szName) return false;
        if (!answerAtOnce) {
            m_handler = pHandler;
            return false;
        }
        *pdwAddress = platform::ParseIpv4Address(knownAddress.c_str());
        m_answer = knownAddress;
        return true;
    }
    // Delivers the pending answer. True when a handler was waiting.
    bool Answer() {
        IAddressResolutionHandler* handler = m_handler;
        m_handler = nullptr;
        if (handler == nullptr) return false;
        const uint32_t address = platform::ParseIpv4Address(knownAddress.c_str());
        m_answer = knownAddress;
        handler->HandleAddressResolution(m_answer.c_str(), &address);
        return true;
    }
    const char* GetAnswerAddress() override { return m_answer.c_str(); }
    void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) override { provider = pProvider; }
    void SetLocalAddress(const char*) override {}
    void SetLocalInterfaceName(const char16_t*) override {}
    void SetSocketType(uint32_t dwType) override { socketType = dwType; }
    int64_t GetQueryElapsedMicroseconds() override { return queryElapsedUs; }

    std::atomic<int> disconnects{0};
    std::atomic<int> resolves{0};
    uint32_t socketType = 0;
    INetworkConnectionsProvider* provider = nullptr;

private:
    IAddressResolutionHandler* m_handler = nullptr;
    std::string m_answer;
};

// Installs FakeResolver::Make for one test and restores the previous factory after it.
class ScopedFakeResolver {
public:
    explicit ScopedFakeResolver(bool answerAtOnce = true) {
        FakeResolver::answerAtOnce = answerAtOnce;
        FakeResolver::created = 0;
        FakeResolver::last = nullptr;
        FakeResolver::queryElapsedUs = 0;
        m_previous = SetHostAddressResolverFactory(&FakeResolver::Make);
    }
    ~ScopedFakeResolver() { SetHostAddressResolverFactory(m_previous); }

private:
    HostAddressResolverFactory m_previous;
};
