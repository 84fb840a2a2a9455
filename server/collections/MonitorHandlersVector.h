#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "server/collections/MonitorHandler.h"

// The local receivers of device news (IMonitorHandler), in registration order. A handler's id is its
// 1-based position; handlers are never removed one by one. Counted references.
//
// Thread-safety: as CCaptureDeviceHandlersVector: every operation is safe from any thread; broadcasts
// walk an immutable list taken under a short lock and call the handlers with no lock held, so a
// handler may itself cause another broadcast, and ReleaseAll during shutdown never frees a handler in
// use (the last reader drops it).
class CMonitorHandlersVector {
  public:
    CMonitorHandlersVector();
    ~CMonitorHandlersVector();
    CMonitorHandlersVector(const CMonitorHandlersVector&) = delete;
    CMonitorHandlersVector& operator=(const CMonitorHandlersVector&) = delete;

    // Appends `pHandler` with a reference and returns its id (the new number of handlers ever
    // registered; the manager then tells the handler its id). Null: 0, nothing added.
    uint32_t AddHandler(IMonitorHandler* pHandler);
    // The number of handlers registered so far.
    uint32_t GetCount() const { return m_dwCount.load(std::memory_order_acquire); }

    // With 1 <= `dwHandlerId` <= the count: that handler's OnMonitorMessage, true. Otherwise every
    // handler's OnMonitorMessage, false.
    bool SendMonitorMessage(uint32_t dwHandlerId, const SMonitorMessage& message);
    // That handler's OnPlaybackPacket / OnPlaybackList / OnDeviceBinaryPacket, true; false (nothing
    // called) for id 0 or an id beyond the count.
    bool SendPlaybackPacketToHandler(SBinaryPacketFields* pPacket, uint32_t dwHandlerId);
    bool SendPlaybackListToHandler(SBinaryPacketFields* pPacket, uint32_t dwHandlerId);
    bool SendDeviceBinaryPacketToHandler(uint32_t dwHandlerId, SBinaryPacketFields* pPacket);

    // Broadcasts: the same IMonitorHandler operation on every handler in registration order.
    void BroadcastDeviceConfiguration(const CCaptureDeviceConfiguration& configuration);
    void BroadcastDeviceStatus(const CCaptureDeviceStatus& status);
    void BroadcastDeviceRules(const CCaptureDeviceRules& rules);
    void BroadcastDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension);
    void BroadcastMediaPacket(SBinaryPacketFields* pPacket);
    void BroadcastDeviceLocations(int32_t iDeviceId, const std::vector<SDeviceLocation>& locations);
    void BroadcastDeviceEvent(const SCaptureDeviceEvent& event);
    void BroadcastBinaryRecord20(int32_t iDeviceId, uint8_t uchFlag);
    void BroadcastBinaryRecord27(int32_t iFirst, int32_t iSecond);
    void BroadcastBatteryStatus(const SBatteryInfo& battery);
    void BroadcastMediaRecordingStatus(uint32_t dwContextId, const std::vector<SRecordingInfo>& recordings);
    void BroadcastLocalRecordingStatus(const std::vector<SRecordingInfo>& recordings);
    void BroadcastBinaryRecord31(int32_t iDeviceId, int32_t iValue);
    void BroadcastBinaryRecord36(const SType36Info& record);
    void BroadcastMaintenanceError(const std::u16string& text);
    void BroadcastDeviceAccessLevel(int32_t iDeviceId, int32_t iAccessLevel);
    void BroadcastBinaryRecord43(SBinaryPacketFields* pPacket);
    void BroadcastBinaryRecord51(const SType51Info& record);
    void BroadcastDeviceBinaryPacket(SBinaryPacketFields* pPacket);
    void BroadcastDeviceUrl(int32_t iDeviceId, const std::u16string& address);

    // Drops every handler (each is released once no broadcast holds it any more). Ids are not reused:
    // the count stays.
    void ReleaseAll();

  private:
    using CList = std::vector<CStickyPtr<IMonitorHandler>>;
    std::shared_ptr<const CList> Snapshot();
    // The handler with 1-based `dwHandlerId` held by `list`, or null.
    static IMonitorHandler* At(const CList& list, uint32_t dwHandlerId);

    CMutualExclusion m_mutex;  // guards the pointer only; held for a copy of it
    std::shared_ptr<const CList> m_pList;
    std::atomic<uint32_t> m_dwCount{0};
};
