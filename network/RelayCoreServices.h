#pragma once
#include <cstdint>

class INetworkConnectionsProvider;

// What the network classes need of the relay server core, in the network layer's terms. The relay
// server core implements these when it is built; tests use doubles.

// The relay server's set of connection contexts.
class IConnectionContextsSet {
public:
    // Disconnects every connection context of `pProvider` whose local address text equals
    // `szLocalAddress` exactly. Returns how many were disconnected. Any thread; the caller holds no
    // lock of its own.
    virtual int32_t DisconnectByLocalAddress(INetworkConnectionsProvider* pProvider, const char* szLocalAddress) = 0;

protected:
    virtual ~IConnectionContextsSet() = default;
};

// Told the global time after every accepted network-time reply.
class IGlobalTimeProbe {
public:
    // `llUnixSeconds`: the server's transmit time in seconds since 1970.
    virtual void HandleGlobalTime(int64_t llUnixSeconds) = 0;

protected:
    virtual ~IGlobalTimeProbe() = default;
};

// Told the pair (server time, local time) after every accepted network-time reply, for aligning
// timestamps.
class ITimestampSyncProbe {
public:
    // `qwServerNtpTime`: NTP timestamp (seconds since 1900 in the high 32 bits, 2^-32 s below).
    // `llLocalUtcMicroseconds`: the local UTC clock at that moment, in microseconds since 1601.
    virtual void ReportTimestampSync(uint64_t qwServerNtpTime, int64_t llLocalUtcMicroseconds) = 0;

protected:
    virtual ~ITimestampSyncProbe() = default;
};
