#pragma once
#include <cstdint>

#include "network/AddressResolution.h"

// The socket types a requester gives CreateResolver.
constexpr int32_t kResolverForStreams = 1;
constexpr int32_t kResolverForDatagrams = 2;

// The resolver factory that TCP connections and datagram senders use for their host names: the
// system's own resolver once start-up installs it, the numeric one (dotted addresses only) until then.

// Installs `pFactory` (not owned; it must live as long as the process uses it). Null goes back to the
// numeric factory. Thread-safe.
void SetHostResolverFactory(IHostAddressResolverFactory* pFactory);
// The installed factory, never null. Thread-safe.
IHostAddressResolverFactory* GetHostResolverFactory();
