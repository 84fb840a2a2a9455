#pragma once
#include <cstdint>
#include <string>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

class INetworkConnectionsProvider;

// Host address resolution as the network clients use it: a resolver bound to one local address and
// interface turns a host name into a dotted IPv4 address, at once when it can and later through a
// handler otherwise. The system's own DNS, hosts-file and NetBIOS resolver implements
// IHostAddressResolverFactory; until one is given, clients use the numeric resolver below.

// Told the address found by an asynchronous lookup.
class IAddressResolutionHandler : public virtual ISticky {
public:
    // `szAddressText`: the dotted address; `dwAddress`: the same in network byte order. Called on the
    // resolver's thread, with no lock of the resolver held.
    virtual void HandleAddressResolution(const char* szAddressText, uint32_t dwAddress) = 0;
};

// One resolver. Disconnect cancels what is pending: when it returns, no handler call is under way
// and none will start.
class IHostAddressResolver : public IDisconnectable {
public:
    // Looks `szHost` up for a connection to `dwPort`. True when the address is known now: it is
    // written to `pAddressText`. Otherwise false: `pHandler` (counted while the lookup is pending) is
    // told when it is found, and not at all when it is not.
    virtual bool Resolve(const char* szHost, uint32_t dwPort, std::string* pAddressText,
                         IAddressResolutionHandler* pHandler) = 0;
};

// Makes resolvers. Thread-safe.
class IHostAddressResolverFactory {
public:
    // `iSocketType`: 1 stream, 2 datagram (the kind of connection the address is for). The resolver
    // sends its own queries from `szLocalAddress` on `wszInterfaceName` through `pProvider`. Null when
    // none can be made.
    virtual CStickyPtr<IHostAddressResolver> CreateResolver(int32_t iSocketType, INetworkConnectionsProvider* pProvider,
                                                            const char* szLocalAddress,
                                                            const char16_t* wszInterfaceName) = 0;

protected:
    virtual ~IHostAddressResolverFactory() = default;
};

// A factory of resolvers that know numeric hosts only: a strict dotted quad resolves at once, any
// name fails (Resolve returns false and never calls the handler). Process-wide; thread-safe.
IHostAddressResolverFactory* GetNumericHostResolverFactory();
