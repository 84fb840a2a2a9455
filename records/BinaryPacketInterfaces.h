#pragma once
#include <cstdint>

struct SBinaryPacketFields;

// Offers buffers that a transport sends right behind the main buffer, as if appended to it (a packet's
// payload held by reference). Indices start at 1. Returns 1 and sets the outputs when buffer `index`
// exists; returns 0 and leaves the outputs alone otherwise. Called on the sending thread.
class ITrailingBuffersProvider {
public:
    virtual uint32_t GetTrailingBuffer(uint32_t index, const uint8_t** ppData, uint32_t* pLength) = 0;

protected:
    virtual ~ITrailingBuffersProvider() = default;
};

// A packet that belongs to a pool and can be given back to it by whoever holds it last.
class IReturnablePacket {
public:
    // Gives the packet back to its pool; a packet without a pool is left as it is. The caller must not
    // use the packet afterwards.
    virtual void ReturnToPool() = 0;

protected:
    virtual ~IReturnablePacket() = default;
};

// What a packet needs of the pool it belongs to: taking it back. The pool's implementation must be
// thread-safe (packets are returned from the threads of completing transports).
class IBinaryPacketsPool {
public:
    virtual void ReturnPacket(SBinaryPacketFields* pPacket) = 0;

protected:
    virtual ~IBinaryPacketsPool() = default;
};
