/*
 * Keeps the monitor handlers in a copy-on-write list and passes device news to one of them or to
 * all. AddHandler and ReleaseAll build a new list and swap it in under m_mutex; a published list
 * is not changed afterwards. Senders copy the shared pointer through Snapshot and call the
 * handlers once the lock is gone, so a slow handler does not hold up a registration. Ids come from
 * m_dwCount, which ReleaseAll leaves alone, so a list can hold empty slots and senders test a slot
 * before using it.
 */
#include "server/collections/MonitorHandlersVector.h"

#include <utility>

#include "foundation/TraceFrame.h"

// Starts with an empty list rather than null, because the senders dereference their snapshot
// without testing it.
CMonitorHandlersVector::CMonitorHandlersVector() : m_pList(std::make_shared<const CList>()) {}

CMonitorHandlersVector::~CMonitorHandlersVector() {
    ReleaseAll();
}

// The returned copy shares ownership of the list and so of its handlers; a caller must keep it for
// as long as it uses a pointer taken from it.
std::shared_ptr<const CMonitorHandlersVector::CList> CMonitorHandlersVector::Snapshot() {
    CMutualExclusionLock lock(m_mutex);
    return m_pList;
}

IMonitorHandler* CMonitorHandlersVector::At(const CList& list, uint32_t dwHandlerId) {
    // Id 0 is ruled out before the subtraction below, which would wrap it around. An id in range
    // can still give null: when three handlers were released and a fourth was added, ids 1 to 3
    // name empty slots.
    if (dwHandlerId < 1 || dwHandlerId > list.size()) return nullptr;
    return list[dwHandlerId - 1].Get();
}

uint32_t CMonitorHandlersVector::AddHandler(IMonitorHandler* pHandler) {
    TRACE_FRAME("MHV::AH");
    if (pHandler == nullptr) return 0;
    CMutualExclusionLock lock(m_mutex);
    // Ids are positions in the list; after a ReleaseAll the list restarts but ids keep growing, so the
    // list is padded with empty slots up to the new id.
    auto pList = std::make_shared<CList>(*m_pList);
    // A relaxed load is enough here, since the count is written only in this method and under the
    // same mutex.
    const uint32_t dwId = m_dwCount.load(std::memory_order_relaxed) + 1;
    // With three handlers added and then released, the count is 3 and the list empty: the new id
    // is 4, three empty slots are made and the handler lands at index 3. Without a release the
    // size already matches and nothing changes.
    pList->resize(dwId - 1);
    pList->emplace_back(pHandler);
    // Snapshots taken earlier go on with the old list and do not see the new handler.
    m_pList = std::move(pList);
    m_dwCount.store(dwId, std::memory_order_release);
    return dwId;
}

bool CMonitorHandlersVector::SendMonitorMessage(uint32_t dwHandlerId, const SMonitorMessage& message) {
    TRACE_FRAME("MHV::SMM");
    const auto pList = Snapshot();
    if (IMonitorHandler* pHandler = At(*pList, dwHandlerId)) {
        pHandler->OnMonitorMessage(message);
        return true;
    }
    // Reached for an empty slot as well as for an id out of range. The false result therefore
    // means that the message was not addressed to one handler, not that it was dropped.
    for (const auto& handler : *pList)
        if (handler) handler->OnMonitorMessage(message);
    return false;
}

bool CMonitorHandlersVector::SendPlaybackPacketToHandler(SBinaryPacketFields* pPacket, uint32_t dwHandlerId) {
    // Held in a local until the call returns, so that a ReleaseAll from another thread cannot free
    // the handler during it.
    const auto pList = Snapshot();
    IMonitorHandler* pHandler = At(*pList, dwHandlerId);
    if (pHandler == nullptr) return false;
    pHandler->OnPlaybackPacket(pPacket);
    return true;
}

bool CMonitorHandlersVector::SendPlaybackListToHandler(SBinaryPacketFields* pPacket, uint32_t dwHandlerId) {
    const auto pList = Snapshot();
    IMonitorHandler* pHandler = At(*pList, dwHandlerId);
    if (pHandler == nullptr) return false;
    pHandler->OnPlaybackList(pPacket);
    return true;
}

bool CMonitorHandlersVector::SendDeviceBinaryPacketToHandler(uint32_t dwHandlerId,
                                                             SBinaryPacketFields* pPacket) {
    const auto pList = Snapshot();
    IMonitorHandler* pHandler = At(*pList, dwHandlerId);
    if (pHandler == nullptr) return false;
    pHandler->OnDeviceBinaryPacket(pPacket);
    return true;
}

void CMonitorHandlersVector::BroadcastDeviceConfiguration(const CCaptureDeviceConfiguration& configuration) {
    // One snapshot serves the whole loop, so a handler added meanwhile misses this broadcast and
    // one released meanwhile may still receive it. The other broadcasts work the same way.
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceConfiguration(configuration);
}

void CMonitorHandlersVector::BroadcastDeviceStatus(const CCaptureDeviceStatus& status) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceStatus(status);
}

void CMonitorHandlersVector::BroadcastDeviceRules(const CCaptureDeviceRules& rules) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceRules(rules);
}

void CMonitorHandlersVector::BroadcastDeviceStatusExtension(const CCaptureDeviceStatusExtension& extension) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceStatusExtension(extension);
}

// The handlers get the same packet pointer one after another, so a change made by one is visible
// to those after it.
void CMonitorHandlersVector::BroadcastMediaPacket(SBinaryPacketFields* pPacket) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnMediaPacket(pPacket);
}

void CMonitorHandlersVector::BroadcastDeviceLocations(int32_t iDeviceId,
                                                      const std::vector<SDeviceLocation>& locations) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceLocations(iDeviceId, locations);
}

void CMonitorHandlersVector::BroadcastDeviceEvent(const SCaptureDeviceEvent& event) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceEvent(event);
}

void CMonitorHandlersVector::BroadcastBinaryRecord20(int32_t iDeviceId, uint8_t uchFlag) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnBinaryRecord20(iDeviceId, uchFlag);
}

void CMonitorHandlersVector::BroadcastBinaryRecord27(int32_t iFirst, int32_t iSecond) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnBinaryRecord27(iFirst, iSecond);
}

void CMonitorHandlersVector::BroadcastBatteryStatus(const SBatteryInfo& battery) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnBatteryStatus(battery);
}

void CMonitorHandlersVector::BroadcastMediaRecordingStatus(uint32_t dwContextId,
                                                           const std::vector<SRecordingInfo>& recordings) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnMediaRecordingStatus(dwContextId, recordings);
}

void CMonitorHandlersVector::BroadcastLocalRecordingStatus(const std::vector<SRecordingInfo>& recordings) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnLocalRecordingStatus(recordings);
}

void CMonitorHandlersVector::BroadcastBinaryRecord31(int32_t iDeviceId, int32_t iValue) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnBinaryRecord31(iDeviceId, iValue);
}

void CMonitorHandlersVector::BroadcastBinaryRecord36(const SType36Info& record) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnBinaryRecord36(record);
}

void CMonitorHandlersVector::BroadcastMaintenanceError(const std::u16string& text) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnMaintenanceError(text);
}

void CMonitorHandlersVector::BroadcastDeviceAccessLevel(int32_t iDeviceId, int32_t iAccessLevel) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceAccessLevel(iDeviceId, iAccessLevel);
}

void CMonitorHandlersVector::BroadcastBinaryRecord43(SBinaryPacketFields* pPacket) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnBinaryRecord43(pPacket);
}

void CMonitorHandlersVector::BroadcastBinaryRecord51(const SType51Info& record) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnBinaryRecord51(record);
}

void CMonitorHandlersVector::BroadcastDeviceBinaryPacket(SBinaryPacketFields* pPacket) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceBinaryPacket(pPacket);
}

void CMonitorHandlersVector::BroadcastDeviceUrl(int32_t iDeviceId, const std::u16string& address) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList)
        if (handler) handler->OnDeviceUrl(iDeviceId, address);
}

void CMonitorHandlersVector::ReleaseAll() {
    TRACE_FRAME("MHV::RA");
    // Declared before the lock so that it is destroyed after it: handler destructors then run with
    // the mutex free, even if they call back into this object.
    std::shared_ptr<const CList> pOld;
    CMutualExclusionLock lock(m_mutex);
    pOld = std::exchange(m_pList, std::make_shared<const CList>());
    lock.Unlock();
    // `pOld` drops the references here, or later in the last broadcast still walking it.
}
