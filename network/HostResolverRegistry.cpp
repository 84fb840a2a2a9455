/*
 * Publishes one factory pointer through an atomic; the numeric fallback is chosen at each read,
 * not stored.
 */
#include "network/HostResolverRegistry.h"

#include <atomic>

namespace {
std::atomic<IHostAddressResolverFactory*> g_factory{nullptr};
}  // namespace

void SetHostResolverFactory(IHostAddressResolverFactory* pFactory) {
    // Pairs with the acquire load in GetHostResolverFactory: a reader that gets this pointer also
    // sees what was written before it was installed.
    g_factory.store(pFactory, std::memory_order_release);
}

IHostAddressResolverFactory* GetHostResolverFactory() {
    IHostAddressResolverFactory* factory = g_factory.load(std::memory_order_acquire);
    return factory != nullptr ? factory : GetNumericHostResolverFactory();
}
