#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

// The pipe layer under the USB wire connection: a bus on which coordinators can be enumerated, each
// coordinator with a write pipe (the program sends) and a read pipe (the program receives). A pipe
// moves whole transfers: one Write is one transfer, one Read returns one transfer. Two backends
// implement it: the simulated bus (Unix sockets in a directory) and the libusb bus.

// Which pipe of a coordinator.
enum class EWirePipe { kRead, kWrite };

// Outcome of one pipe operation.
enum class EWirePipeStatus {
    kDone,         // the transfer moved; `Bytes` holds its length
    kInterrupted,  // Interrupt was called (before or during the wait)
    kTimedOut,     // a write did not finish within its time limit; `Bytes` were written
    kFailed,       // the pipe failed (peer gone, device removed, over-long transfer...); `Error` tells why
};

struct SWirePipeResult {
    EWirePipeStatus Status = EWirePipeStatus::kFailed;
    size_t Bytes = 0;
    int Error = 0;  // an errno-style code (platform/ErrorCodes.h) when Status is kFailed
};

// One open pipe. Read and Write are called by one thread at a time each; Interrupt from any thread.
// The pipe is closed when the object is destroyed, which must not happen while a call is inside it.
class IWirePipe {
  public:
    virtual ~IWirePipe() = default;
    // Write pipe: sends `length` bytes as one transfer, waiting at most `timeoutMs` for room.
    virtual SWirePipeResult Write(const uint8_t* data, size_t length, int32_t timeoutMs) = 0;
    // Read pipe: waits without limit for one transfer and stores it in `buffer`. A transfer longer
    // than `capacity` is kFailed with kErrorMessageSize and is never cut.
    virtual SWirePipeResult Read(uint8_t* buffer, size_t capacity) = 0;
    // Makes a waiting Read or Write return kInterrupted at once, and every later call too. Any thread.
    virtual void Interrupt() = 0;
};

// A place where coordinators are found. Used by one thread at a time (the connection's Connect).
class IWireBus {
  public:
    virtual ~IWireBus() = default;
    // Enumerates the coordinators present now and keeps the list for OpenPipe. Returns their number,
    // or -1 when the enumeration failed.
    virtual int32_t CountCoordinators() = 0;
    // Opens one pipe of coordinator `index` (0-based, of the last enumeration). Null when it cannot
    // be opened. The caller owns the pipe.
    virtual std::unique_ptr<IWirePipe> OpenPipe(int32_t index, EWirePipe which) = 0;
};
