#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/XMLLogger.h"
#include "sensors/WireConnection.h"
#include "sensors/WirePipes.h"

// The byte link to the sensor coordinator: finds a coordinator on its bus (the libusb bus or the
// simulated one), opens its write pipe and then its read pipe, and carries raw frame bytes over them.
// Failures are logged at level 3 through the logger it was given.
//
// Receive reads whole transfers and serves the count asked: a transfer may hold several frames or
// part of one, and its remaining bytes are served by the next calls before another transfer is read.
// A zero-length transfer gives 0; a transfer over kMaxTransferSize is a read failure, never cut.
//
// Threads: one reader calls Receive; any thread may Send (serialised by the send lock); Disconnect,
// Connect and Reconnect may run on any thread while Receive or Send waits: Disconnect interrupts both
// at once, waits until they have left the pipes, and only then closes the pipes.
//
// Created with MakeSticky (thread-shared reference count).
class CWinUSBWireConnection : public IWireConnection {
  public:
    static constexpr int32_t kWriteTimeoutMs = 2000;       // a write that waits longer is given up
    static constexpr size_t kMaxTransferSize = 64 * 1024;  // the longest transfer Receive accepts

    // Takes ownership of `bus`. The connection starts closed.
    explicit CWinUSBWireConnection(std::unique_ptr<IWireBus> bus);
    ~CWinUSBWireConnection() override;

    // The sink of the failure records (counted); null stops logging.
    void SetLogger(IXMLLogger* pLogger);

    // Enumerates the coordinators and opens the first whose write pipe and read pipe both open (a
    // coordinator whose read pipe fails has its write pipe closed again). False when none is present
    // or none opens. An open link is closed first.
    bool Connect();

    // IWireConnection.
    void Disconnect() override;
    // Writes `length` bytes as one transfer, waiting at most kWriteTimeoutMs. Returns `length`; 0
    // when the pipe failed or the wait timed out (logged); -1 when the link is closed or closing.
    int32_t Send(const void* data, int32_t length) override;
    // Returns bytes of the current transfer (at most `length`), reading the next transfer when none
    // are left; 0 for a zero-length transfer or when Disconnect interrupted the wait; -1 when the
    // link is closed or the read failed (logged). The result does not depend on the logger.
    int32_t Receive(void* buffer, int32_t length) override;
    int32_t GetConnectionState() override;
    int32_t Reconnect() override;

    // The rest of the connection interface of the original design, as constants.
    int32_t GetCurrentWriteQueueLength() const { return 0; }
    int32_t GetReadQueueState() const { return 3; }
    // Send and Receive calls waiting inside a pipe now (diagnostics and tests). Any thread.
    int32_t GetCallsInPipes();

  private:
    // Marks one call as inside a pipe; false (nothing marked) when the link is closed or closing.
    IWirePipe* EnterPipe(EWirePipe which);
    void LeavePipe();
    void CloseLocked(std::unique_lock<std::mutex>& lock);
    void LogError(const char16_t* text, int error);
    void LogResult(const char16_t* text, int result);

    std::mutex m_connectMutex;  // serialises Connect and Disconnect as whole operations
    std::unique_ptr<IWireBus> m_pBus;

    CMutualExclusion m_sendLock;

    std::mutex m_stateMutex;  // guards everything below
    std::condition_variable m_pipesLeft;
    std::unique_ptr<IWirePipe> m_pReadPipe;
    std::unique_ptr<IWirePipe> m_pWritePipe;
    bool m_bClosing = false;
    int32_t m_iInPipes = 0;  // Send and Receive calls inside a pipe now
    CStickyPtr<IXMLLogger> m_pLogger;

    // The reader's current transfer (used only inside Receive, or while no call is inside a pipe).
    std::vector<uint8_t> m_transfer;
    size_t m_transferLength = 0;
    size_t m_transferOffset = 0;
};
