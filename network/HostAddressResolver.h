#pragma once
#include <cstdint>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

class INetworkConnectionsProvider;

// How a requester (a TCP connection, a datagram sender, the time client) learns an address that an
// asynchronous name query found.
class IAddressResolutionHandler {
public:
    // `szAddress`: the dotted address text; `pdwAddress`: the address in network byte order. Both are
    // valid only during the call. Called on the thread that polls the resolver's socket.
    virtual void HandleAddressResolution(const char* szAddress, const uint32_t* pdwAddress) = 0;

protected:
    virtual ~IAddressResolutionHandler() = default;
};

// Turns a host name into an IPv4 address (a dotted literal, the hosts file, or a query over UDP).
// Each requester owns one; it sets the provider and its local address and interface before the first
// Resolve. Not locked: Resolve runs on the requester's thread, answers on the polling thread.
// `Disconnect` (from IDisconnectable) drops any query under way; the handler is then never told.
class IHostAddressResolver : public IDisconnectable {
public:
    // Requester socket types given to SetSocketType.
    static constexpr uint32_t kStreamRequester = 1;
    static constexpr uint32_t kDatagramRequester = 2;

    // True when the address of `szName` is known now: `*pdwAddress` (network byte order) is set and
    // GetAnswerAddress gives its text. False otherwise; when a query went out, `pHandler` (may be null)
    // is told later.
    virtual bool Resolve(const char* szName, uint32_t dwPort, uint32_t* pdwAddress,
                         IAddressResolutionHandler* pHandler) = 0;
    // The dotted text of the last address found. Valid until the next Resolve.
    virtual const char* GetAnswerAddress() = 0;
    virtual void SetConnectionsProvider(INetworkConnectionsProvider* pProvider) = 0;
    // Null texts are taken as empty.
    virtual void SetLocalAddress(const char* szAddress) = 0;
    virtual void SetLocalInterfaceName(const char16_t* wszName) = 0;
    virtual void SetSocketType(uint32_t dwType) = 0;
    // Microseconds since the last query round started (0 when none started).
    virtual int64_t GetQueryElapsedMicroseconds() = 0;
};

// Makes a new resolver (the caller's counted reference). Installed once by the resolver's own module
// at start-up, or by tests; before that NewHostAddressResolver gives null, and requesters treat a name
// as not resolvable.
using HostAddressResolverFactory = CStickyPtr<IHostAddressResolver> (*)();

// Installs `factory` (null removes it) and returns the one it replaces. Thread-safe.
HostAddressResolverFactory SetHostAddressResolverFactory(HostAddressResolverFactory factory);
// A new resolver from the installed factory, or null when none is installed. Thread-safe.
CStickyPtr<IHostAddressResolver> NewHostAddressResolver();
