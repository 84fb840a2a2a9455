/*
 * Keeps the in-process device handlers in registration order, passes events on to them and can
 * correct the computer's clock from global time. The list is copy-on-write: AddHandler and
 * ReleaseAll publish a new list under m_mutex, and a published list is not modified again. Readers
 * take the current list through Snapshot and call the handlers without the mutex, so a handler
 * added during a walk is seen only by the next one. SetTimeByGlobalTime also uses the list, to
 * find the first handler whose time rules permit the given source.
 */
#include "server/collections/CaptureDeviceHandlersVector.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "foundation/DateTime.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "foundation/XMLLogger.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/DevicesSummaryMessage.h"
#include "records/MonitorMessage.h"

namespace {

constexpr int32_t kAccessLevelAware = 3;  // the level a viewer needs to see a device in a summary
constexpr int32_t kTimeSourceNTP = 1;
constexpr int32_t kTimeSourceGPS = 2;
constexpr int64_t kMinimalClockCorrection = 3;  // seconds; a smaller difference leaves the clock alone

const char16_t* TimeSourceName(int32_t iSource) {
    switch (iSource) {
        case kTimeSourceNTP:
            return u"NTP";
        case kTimeSourceGPS:
            return u"GPS";
        default:
            return u"Undefined";
    }
}

// Expects a difference that is not negative. 125 gives "2 minutes and 5 seconds", 60 gives "1
// minutes and 0 seconds" and 59 gives "59 seconds".
std::u16string FormatDifference(int64_t llSeconds) {
    char text[64];
    if (llSeconds >= 60)
        std::snprintf(text, sizeof text, "%d minutes and %d seconds", static_cast<int>(llSeconds / 60),
                      static_cast<int>(llSeconds % 60));
    else
        std::snprintf(text, sizeof text, "%d seconds", static_cast<int>(llSeconds));
    std::u16string result;
    // Widening one char at a time is enough because the formatted text is plain ASCII.
    for (const char* p = text; *p != '\0'; ++p) result.push_back(static_cast<char16_t>(*p));
    return result;
}

}  // namespace

// Starts with an empty list instead of a null pointer, and ReleaseAll keeps to this, so readers
// can dereference the snapshot without a test.
CCaptureDeviceHandlersVector::CCaptureDeviceHandlersVector() : m_pList(std::make_shared<const CList>()) {}

CCaptureDeviceHandlersVector::~CCaptureDeviceHandlersVector() {
    ReleaseAll();
}

// The mutex covers only the copy of the shared pointer. Holding the returned pointer keeps that
// list and its handler references alive, even across ReleaseAll.
std::shared_ptr<const CCaptureDeviceHandlersVector::CList> CCaptureDeviceHandlersVector::Snapshot() {
    CMutualExclusionLock lock(m_mutex);
    return m_pList;
}

void CCaptureDeviceHandlersVector::AddHandler(ICaptureDeviceHandler* pHandler) {
    TRACE_FRAME("CDHV::AH");
    if (pHandler == nullptr) return;
    CMutualExclusionLock lock(m_mutex);
    // The copy is made and published under one lock; otherwise two simultaneous additions could
    // start from the same list and one handler would be lost. Readers of the old list are not
    // disturbed. Duplicates are not checked for.
    auto pList = std::make_shared<CList>(*m_pList);
    pList->emplace_back(pHandler);
    m_pList = std::move(pList);
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::FindDevice(int32_t iDeviceId) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList) {
        const CCaptureDeviceConfiguration* pConfiguration = handler->GetConfiguration();
        // Handlers without a configuration are skipped. If two carry the same id, the one
        // registered first wins.
        if (pConfiguration != nullptr && pConfiguration->DeviceID == iDeviceId) return handler.Get();
    }
    return nullptr;
}

std::vector<int32_t> CCaptureDeviceHandlersVector::GetDeviceIds() {
    std::vector<int32_t> ids;
    for (const auto& handler : *Snapshot()) {
        const CCaptureDeviceConfiguration* pConfiguration = handler->GetConfiguration();
        if (pConfiguration != nullptr) ids.push_back(pConfiguration->DeviceID);
    }
    return ids;
}

ICaptureDeviceHandler* CCaptureDeviceHandlersVector::GetFirstHandler() {
    const auto pList = Snapshot();
    return pList->empty() ? nullptr : pList->front().Get();
}

size_t CCaptureDeviceHandlersVector::GetCount() {
    return Snapshot()->size();
}

// A handler contributes only when its status, configuration and extension are all present, since
// the entry is built from the three together. A null `pVisibility` means no filtering, so every
// such device is added. The check uses the id from the status, while FindDevice and
// QueueVisibleDevicesToMonitor use the one from the configuration.
int32_t CCaptureDeviceHandlersVector::AddDevicesSummary(SDevicesSummaryMessage* pPage,
                                                        IDeviceVisibility* pVisibility) {
    TRACE_FRAME("CDHV::ADS");
    if (pPage == nullptr) return 0;
    int32_t iAdded = 0;
    const auto pList = Snapshot();
    for (const auto& handler : *pList) {
        const CCaptureDeviceStatus* pStatus = handler->GetStatus();
        const CCaptureDeviceConfiguration* pConfiguration = handler->GetConfiguration();
        const CCaptureDeviceStatusExtension* pExtension = handler->GetStatusExtension();
        if (pStatus == nullptr || pConfiguration == nullptr || pExtension == nullptr) continue;
        if (pVisibility != nullptr && !pVisibility->CanSeeDevice(pStatus->DeviceID, kAccessLevelAware))
            continue;
        pStatus->FillDeviceSummary(*pConfiguration, *pExtension, *pPage);
        ++iAdded;
    }
    return iAdded;
}

int32_t CCaptureDeviceHandlersVector::QueueVisibleDevicesToMonitor(IDeviceQueueTarget* pTarget) {
    TRACE_FRAME("CDHV::QVDTM");
    if (pTarget == nullptr) return 0;
    int32_t iQueued = 0;
    const auto pList = Snapshot();
    for (const auto& handler : *pList) {
        const CCaptureDeviceConfiguration* pConfiguration = handler->GetConfiguration();
        if (pConfiguration == nullptr || !pTarget->AcceptsDevice(pConfiguration->DeviceID)) continue;
        pTarget->QueueDevice(pConfiguration->DeviceID);
        ++iQueued;
    }
    return iQueued;
}

void CCaptureDeviceHandlersVector::HandleLocalRecordingStateChange(bool bState) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList) handler->NotifyStatusChange(bState);
}

void CCaptureDeviceHandlersVector::HandlePacketSendFailure() {
    const auto pList = Snapshot();
    for (const auto& handler : *pList) handler->CountIncomingPacket();
}

void CCaptureDeviceHandlersVector::HandleStorageFunctionalState(int32_t iState) {
    const auto pList = Snapshot();
    for (const auto& handler : *pList) handler->HandleStorageFunctionalState(iState);
}

void CCaptureDeviceHandlersVector::DistributeMonitorMessage(ILocalDevicesHost* pHost,
                                                            SMonitorMessage* pMessage, int32_t iPriority) {
    TRACE_FRAME("CDHV::DMM");
    if (pHost == nullptr || pMessage == nullptr) return;
    const auto pList = Snapshot();
    for (const auto& handler : *pList) {
        const CCaptureDeviceStatus* pStatus = handler->GetStatus();
        if (pStatus == nullptr) continue;
        // One message object serves all devices, so its id is overwritten on each turn and the
        // caller gets it back with the id of the last device handled. A host that needs the
        // message after its call returns has to copy it.
        pMessage->DeviceID = pStatus->DeviceID;
        pHost->DistributeMonitorMessage(pMessage, iPriority);
    }
}

// The first handler in registration order with a zone name and permission for this source decides
// the zone; later ones are not consulted. The target is UTC plus the zone offset, and the clock is
// set if it is invalid or at least 3 seconds off. With UTC 1000000, ZoneMinutes 60 and DST on, the
// offset is 120 minutes and the target 1007200: a clock at 1007202 is left alone, one at 1007203
// is set.
void CCaptureDeviceHandlersVector::SetTimeByGlobalTime(ILocalDevicesHost* pHost, IXMLLogger* pLogger,
                                                       int64_t llUtcSeconds, int32_t iSource) {
    TRACE_FRAME("CDHV::STBGT");
    const auto pList = Snapshot();
    if (pHost == nullptr || pList->empty() || (iSource != kTimeSourceNTP && iSource != kTimeSourceGPS))
        return;
    SDateTime clock;
    (m_pfnReadLocalTime != nullptr ? m_pfnReadLocalTime : GetLocalDateTime)(&clock);
    const bool bSane = clock.IsValid();
    const int64_t llClockSeconds = clock.ToUnixTime();

    // Will point into a handler's own rules, so `pList` has to stay in scope for as long as it is
    // used.
    const STimeRules* pTime = nullptr;
    for (const auto& handler : *pList) {
        const CCaptureDeviceRules* pRules = handler->GetRules();
        if (pRules == nullptr) continue;
        const STimeRules& time = pRules->TimeRules;
        if (time.ZoneName.empty()) continue;
        // Each source has its own switch, so a handler may accept network time and still refuse
        // GPS time.
        const bool bAllowed =
            iSource == kTimeSourceNTP ? time.NTPSynchronization : time.LocationSynchronization;
        if (!bAllowed) continue;
        pTime = &time;
        break;
    }
    if (pTime == nullptr) return;

    // DST adds a full hour on top of ZoneMinutes, so ZoneMinutes has to be the offset without
    // daylight saving.
    const int64_t llOffsetMinutes = static_cast<int64_t>(pTime->ZoneMinutes) + (pTime->DST ? 60 : 0);
    const int64_t llNewLocal = llUtcSeconds + llOffsetMinutes * 60;
    const int64_t llDifference = std::llabs(llClockSeconds - llNewLocal);
    // The threshold applies only to a valid clock. The difference computed from an invalid one
    // means nothing, so it is neither tested here nor logged below.
    if (bSane && llDifference < kMinimalClockCorrection) return;

    SDateTime newTime;
    // The zone offset is already part of the seconds, so the resulting date fields are local time,
    // which is what SetTime takes.
    newTime.FromUnixTime(llNewLocal);
    pHost->SetTime(newTime);

    // Tested after the clock has been set: a missing logger or a lower log level suppresses only
    // the message.
    if (pLogger == nullptr || !IsLogLevelEnabled(pLogger, kLogLevelNormal)) return;
    CXMLLogMessage message(bSane ? u"Found time difference" : u"Setting insane time");
    message.AddParameter(u"Source", TimeSourceName(iSource));
    message.AddParameter(u"New-Time", FormatDateTime(newTime));
    if (bSane) {
        message.AddParameter(u"Old-Time", FormatDateTime(clock));
        message.AddParameter(u"Difference", FormatDifference(llDifference));
    }
    message.Log(pLogger, kLogLevelNormal);
}

void CCaptureDeviceHandlersVector::SetClockReader(void (*pfnReadLocalTime)(SDateTime*)) {
    m_pfnReadLocalTime = pfnReadLocalTime;
}

void CCaptureDeviceHandlersVector::ReleaseAll() {
    TRACE_FRAME("CDHV::RA");
    // Declared before the lock and emptied after the unlock, so handler destructors do not run
    // under m_mutex.
    std::shared_ptr<const CList> pOld;
    CMutualExclusionLock lock(m_mutex);
    pOld = std::exchange(m_pList, std::make_shared<const CList>());
    lock.Unlock();
    // `pOld` drops the references here, or later in the last reader still walking it.
}
