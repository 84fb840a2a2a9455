/*
 * Keeps one process-wide factory pointer in an atomic, so installing a factory and making
 * resolvers take no lock.
 */
#include "network/HostAddressResolver.h"

#include <atomic>

namespace {
std::atomic<HostAddressResolverFactory> g_resolverFactory{nullptr};
}  // namespace

HostAddressResolverFactory SetHostAddressResolverFactory(HostAddressResolverFactory factory) {
    return g_resolverFactory.exchange(factory, std::memory_order_acq_rel);
}

CStickyPtr<IHostAddressResolver> NewHostAddressResolver() {
    // Loaded once, so a concurrent removal cannot slip a null in between the test and the call.
    const HostAddressResolverFactory factory = g_resolverFactory.load(std::memory_order_acquire);
    if (factory == nullptr) return {};
    return factory();
}
