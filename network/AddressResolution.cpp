/*
 * Supplies a resolver that answers from the host text alone, with no lookup, and the factory that
 * makes it. Neither holds state, so the factory ignores its arguments.
 */
#include "network/AddressResolution.h"

#include "platform/Socket.h"

namespace {

class CNumericHostResolver : public IHostAddressResolver {
public:
    bool Resolve(const char* szHost, uint32_t /*dwPort*/, std::string* pAddressText,
                 IAddressResolutionHandler* /*pHandler*/) override {
        uint32_t address = 0;
        // A null host or a name fails here with the output untouched.
        if (szHost == nullptr || !platform::ParseDottedQuad(szHost, &address)) return false;
        if (pAddressText != nullptr) *pAddressText = platform::FormatIpv4Address(address);
        return true;
    }
    // Nothing is ever pending, so there is nothing to cancel.
    void Disconnect() override {}
};

class CNumericHostResolverFactory final : public IHostAddressResolverFactory {
public:
    CStickyPtr<IHostAddressResolver> CreateResolver(int32_t, INetworkConnectionsProvider*, const char*,
                                                    const char16_t*) override {
        return CStickyPtr<IHostAddressResolver>(MakeSticky<CNumericHostResolver>().Get());
    }
};

}  // namespace

IHostAddressResolverFactory* GetNumericHostResolverFactory() {
    // Created on the first call, which C++ makes thread-safe; callers must not delete it.
    static CNumericHostResolverFactory factory;
    return &factory;
}
