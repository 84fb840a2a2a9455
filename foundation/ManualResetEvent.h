#pragma once
#include <atomic>
#include <cstdint>

#include "platform/SystemEvent.h"
#include "platform/Wait.h"

// The wake-up primitive of waiting threads. Set from any thread while another waits.
class CManualResetEvent {
public:
    // A failed creation is a fatal program error ("Failed to create event object: %ls").
    CManualResetEvent();
    CManualResetEvent(const CManualResetEvent&) = delete;
    CManualResetEvent& operator=(const CManualResetEvent&) = delete;

    // Waits at most `timeoutMs` milliseconds. True when the event is set; the waiting thread is
    // cleared then, and stays recorded after a time-out.
    bool Wait(uint32_t timeoutMs);
    bool Set();
    bool Reset();

    bool IsSignalled() const { return m_lSignalled.load() != 0; }
    // The thread waiting now (or the last one that timed out), 0xFFFFFFFF when none.
    uint32_t GetWaitingThreadID() const { return m_dwWaitingThreadID.load(); }

private:
    platform::SystemEvent m_event;
    std::atomic<int32_t> m_lSignalled{0};
    std::atomic<uint32_t> m_dwWaitingThreadID{0xFFFFFFFFu};
};
