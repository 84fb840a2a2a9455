#pragma once
#include <atomic>
#include <cstdint>

#include "network/ConnectionInterfaces.h"

// Keeps the calling order that every connection promises its manager: event 1 once per attempt and
// before any 2 or 3; events 2 and 3 only while connected; event 4 at most once per attempt, and
// nothing after it until the next attempt. A connection asks Admit before each event and delivers it
// only when admitted, so a socket that reports readable and hang-up together (Linux does, when the
// peer closes) still ends in one disconnection.
//
// Event 1 is delivered whole before anything else: while its delivery runs (the manager makes the
// conversation for the connection), events 2, 3 and 4 offered by other threads are not admitted but
// kept, and FinishConnected hands them to the thread that delivered event 1, which delivers them
// next. Otherwise a peer that writes at once could have its first input reach the manager before the
// conversation exists, and be closed as unknown.
//
// Thread-safe and lock-free: events may be admitted from the polling thread while the thread that
// called Connect admits event 1.
class CConnectionEventGate {
public:
    enum EPhase : int32_t {
        phIdle = 0,        // no attempt: nothing is admitted (construction)
        phAttempt = 1,     // an attempt started; waiting for event 1 (or 4 when it fails)
        phConnected = 2,   // event 1 was delivered
        phClosed = 3,      // event 4 was admitted
        phConnecting = 4,  // event 1 was admitted and is being delivered
    };

    // Events kept while event 1 was being delivered (FinishConnected's result).
    enum EDeferred : int32_t {
        dfInput = 0x10,       // event 2
        dfOutput = 0x20,      // event 3
        dfDisconnect = 0x40,  // event 4
    };

    // A new attempt (Connect, Attach or Reconnect): the sequence starts over.
    void BeginAttempt() { m_state.store(phAttempt, std::memory_order_release); }

    // Whether `iEvent` may be delivered now; an admitted 1 or 4 moves the phase on. An admitted 1
    // must be followed by FinishConnected once it was delivered. Unknown events are refused.
    bool Admit(int32_t iEvent);

    // Event 1 was delivered: the connection counts as connected, and the events kept meanwhile are
    // returned (EDeferred bits; 0 when none, or when the attempt was dropped or started over in the
    // meantime). The caller delivers each kept one through Admit again: input, output, then
    // disconnection.
    int32_t FinishConnected();

    // Drops the attempt without an event 4 (the owner closed it and told its manager itself).
    void Abandon() { m_state.store(phIdle, std::memory_order_release); }

    EPhase GetPhase() const { return static_cast<EPhase>(m_state.load(std::memory_order_acquire) & kPhaseMask); }

private:
    static constexpr int32_t kPhaseMask = 0x0F;

    bool Move(int32_t from, int32_t to) {
        return m_state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
    }
    // Keeps `iBit` while event 1 is delivered; false when the phase is another one.
    bool Defer(int32_t iBit);

    std::atomic<int32_t> m_state{phIdle};  // phase | kept events
};

// One Send's promise to its completion handler: told exactly once, when the data went out or was
// dropped. The connection keeps one with each queued block and calls Complete without its own lock
// held. A completion that is destroyed while still pending reports the data dropped
// (kTransportDroppedOnClose), so no queued block is ever forgotten. Move-only; the owner serialises
// calls on one instance.
class CSendCompletion {
public:
    CSendCompletion() = default;
    CSendCompletion(const void* pData, IDataTransportHandler* pHandler) : m_pData(pData), m_pHandler(pHandler) {}
    ~CSendCompletion() { Complete(0, kTransportDroppedOnClose); }
    CSendCompletion(CSendCompletion&& other) noexcept : m_pData(other.m_pData), m_pHandler(other.m_pHandler) {
        other.m_pHandler = nullptr;
    }
    CSendCompletion& operator=(CSendCompletion&& other) noexcept;
    CSendCompletion(const CSendCompletion&) = delete;
    CSendCompletion& operator=(const CSendCompletion&) = delete;

    // Tells the handler (when there is one and it was not told yet). Returns true when this call
    // told it.
    bool Complete(int32_t iBytesSent, int32_t iResult);
    bool IsPending() const { return m_pHandler != nullptr; }
    const void* GetData() const { return m_pData; }

private:
    const void* m_pData = nullptr;
    IDataTransportHandler* m_pHandler = nullptr;
};
