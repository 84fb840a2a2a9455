#pragma once
#include <cstdint>

#include "network/ConnectionInterfaces.h"

// The byte link to the sensor coordinator (the USB wire): what the wire link thread needs of it. The
// link carries raw frame bytes in both directions; it can be closed from any thread and opened again.
// Implemented by the USB wire connection; reference counted.
class IWireConnection : public IDisconnectable {
  public:
    // Reconnect results.
    static constexpr int32_t kReconnected = 0;
    static constexpr int32_t kReconnectFailed = 1;

    // Writes `length` bytes. Returns the bytes written (fewer when the write timed out), or a negative
    // value when the link is closed or closing. Any thread; the link serialises concurrent writers.
    virtual int32_t Send(const void* data, int32_t length) = 0;
    // Waits until bytes arrive and reads at most `length` of them. Returns the bytes read; 0 when the
    // wait ended without bytes (Disconnect while waiting); a negative value when the link failed or is
    // closed. One reader thread; Disconnect from another thread makes a waiting Receive return.
    virtual int32_t Receive(void* buffer, int32_t length) = 0;
    // csConnected (3) while the link is open, else csDisconnected (1).
    virtual int32_t GetConnectionState() = 0;
    // Closes the link and opens it again: kReconnected or kReconnectFailed.
    virtual int32_t Reconnect() = 0;
};
