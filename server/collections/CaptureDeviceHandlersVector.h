#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "device/CaptureDeviceHandler.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"

struct SDateTime;
class IXMLLogger;
struct SDevicesSummaryMessage;
struct SMonitorMessage;

// What the local devices vector needs of the relay server's manager, in the vector's terms. The
// manager (CMessagingProtocolManagement) implements it.
class ILocalDevicesHost {
  public:
    // Hands `message` to the manager's monitor-message distribution with `iPriority`.
    virtual void DistributeMonitorMessage(SMonitorMessage* pMessage, int32_t iPriority) = 0;
    // Sets the computer's clock to the local date and time `localTime`.
    virtual void SetTime(const SDateTime& localTime) = 0;

  protected:
    virtual ~ILocalDevicesHost() = default;
};

// A local viewer's right to see a device, for the devices summary: the conversation's own check when
// there is a conversation, else the access lists. Implemented by the manager's page code.
class IDeviceVisibility {
  public:
    // Whether the viewer may see device `iDeviceId` at access level `iLevel`.
    virtual bool CanSeeDevice(int32_t iDeviceId, int32_t iLevel) = 0;

  protected:
    virtual ~IDeviceVisibility() = default;
};

// What QueueVisibleDevicesToMonitor needs: which devices the manager would announce to a monitor's
// conversation, and the conversation's queue.
class IDeviceQueueTarget {
  public:
    // Whether the manager's BuildDeviceConnectionMessageForMonitor accepts device `iDeviceId`.
    virtual bool AcceptsDevice(int32_t iDeviceId) = 0;
    // Queues the device on the conversation (QueueDeviceToSend).
    virtual void QueueDevice(int32_t iDeviceId) = 0;

  protected:
    virtual ~IDeviceQueueTarget() = default;
};

// The capture devices that live inside the process (the configuration device, ...), in registration
// order. Counted references.
//
// Thread-safety: handlers are registered during the manager's start-up and read by the polling
// threads afterwards. Every operation is safe from any thread at any time: readers work on an
// immutable list taken under a short lock, so ReleaseAll during shutdown never frees a handler another
// thread is calling (the last reader drops it). Handlers are called with no lock held.
class CCaptureDeviceHandlersVector {
  public:
    CCaptureDeviceHandlersVector();
    ~CCaptureDeviceHandlersVector();
    CCaptureDeviceHandlersVector(const CCaptureDeviceHandlersVector&) = delete;
    CCaptureDeviceHandlersVector& operator=(const CCaptureDeviceHandlersVector&) = delete;

    // Appends `pHandler` with a reference of the vector's own. Null is ignored.
    void AddHandler(ICaptureDeviceHandler* pHandler);
    // The first handler whose configuration carries `iDeviceId`, or null. No reference is added: the
    // handler stays alive until ReleaseAll; a caller that may outlive that takes its own.
    ICaptureDeviceHandler* FindDevice(int32_t iDeviceId);
    bool HasDevice(int32_t iDeviceId) { return FindDevice(iDeviceId) != nullptr; }
    // The first handler, or null (no reference added).
    ICaptureDeviceHandler* GetFirstHandler();
    // The device ids of the handlers' configurations, in order.
    std::vector<int32_t> GetDeviceIds();
    size_t GetCount();

    // For every local device the viewer may see at level 3 ("Aware"), a summary entry built from its
    // status, configuration and status extension. Returns how many were added.
    int32_t AddDevicesSummary(SDevicesSummaryMessage* pPage, IDeviceVisibility* pVisibility);
    // Queues on `pTarget` every local device it accepts. Returns how many were queued.
    int32_t QueueVisibleDevicesToMonitor(IDeviceQueueTarget* pTarget);
    // Every handler's NotifyStatusChange(`bState`).
    void HandleLocalRecordingStateChange(bool bState);
    // Every handler's CountIncomingPacket.
    void HandlePacketSendFailure();
    // Every handler's HandleStorageFunctionalState(`iState`).
    void HandleStorageFunctionalState(int32_t iState);
    // For every local device in order: sets the message's device id to the device's status id and hands
    // it to the host's DistributeMonitorMessage with `iPriority` (the same message, reused).
    void DistributeMonitorMessage(ILocalDevicesHost* pHost, SMonitorMessage* pMessage, int32_t iPriority);
    // Sets the computer's clock from global time when a local device's time rules ask for it (source 1
    // network time, 2 GPS); logs at level 2 through `pLogger` (may be null). See the .cpp for the rule.
    void SetTimeByGlobalTime(ILocalDevicesHost* pHost, IXMLLogger* pLogger, int64_t llUtcSeconds,
                             int32_t iSource);
    // Drops every handler (each is released once no reader holds it any more).
    void ReleaseAll();
    // Replaces the reader of the local date and time that SetTimeByGlobalTime compares with (tests);
    // null restores the system's. Call before the vector is shared.
    void SetClockReader(void (*pfnReadLocalTime)(SDateTime*));

  private:
    using CList = std::vector<CStickyPtr<ICaptureDeviceHandler>>;
    std::shared_ptr<const CList> Snapshot();

    CMutualExclusion m_mutex;  // guards the pointer only; held for a copy of it
    std::shared_ptr<const CList> m_pList;
    void (*m_pfnReadLocalTime)(SDateTime*) = nullptr;
};
