#pragma once
#include "foundation/Sticky.h"
#include "records/CaptureDeviceStatus.h"

// One device status shared read-only by whoever holds it: the status a handler hands to its
// listeners, the same record the channel keeps. Never changed while more than its slot holds it
// (see CDeviceStatusSlot), so a holder may read it from any thread without a lock.
class CDeviceStatusSnapshot : public ISticky {
  public:
    CDeviceStatusSnapshot() = default;
    explicit CDeviceStatusSnapshot(const CCaptureDeviceStatus& status) : m_status(status) {}

    const CCaptureDeviceStatus& Status() const { return m_status; }

  private:
    friend class CDeviceStatusSlot;
    CCaptureDeviceStatus m_status;
};

// A channel's current status, shared by counted reference instead of copied per reader. Writable()
// changes the record in place while the slot is its only holder; when a reader still holds the last
// one, it first replaces it with a copy, so that what a reader holds never changes under it.
// Not thread-safe itself: its owner guards it with one lock (the channel's state lock).
class CDeviceStatusSlot {
  public:
    CDeviceStatusSlot();

    // The record to change in place; its changes are what the next Share() hands out.
    CCaptureDeviceStatus& Writable();
    // Replaces the record by `status`.
    void Assign(const CCaptureDeviceStatus& status);
    // A counted reference to the current record; never null.
    CStickyPtr<CDeviceStatusSnapshot> Share() const;
    const CCaptureDeviceStatus& Current() const { return m_pCurrent->Status(); }

  private:
    using Counted = AutoDeleteThreadObjectImpl<CDeviceStatusSnapshot>;
    static CStickyPtr<Counted> Make(const CCaptureDeviceStatus& status);

    CStickyPtr<Counted> m_pCurrent;
};
