// Setting the clock and the daily (midnight) storage update that a clock setting may arm.
#include "foundation/DateTime.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "server/MessagingProtocolManagement.h"
#include "server/manager/ManagerCollections.h"

namespace {

constexpr int32_t kFirstMidnightRunSeconds = 86'401;  // one second after the next midnight
constexpr int32_t kNextMidnightRunSeconds = 86'460;   // one minute after the next midnight
constexpr int32_t kSplitWindowSeconds = 300;          // a run this soon after midnight splits recordings
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
constexpr size_t kMinimumDateTimeLength = 19;  // "%04d/%02d/%02d %02d:%02d:%02d"

}  // namespace

void CMessagingProtocolManagement::ReadLocalTime(SDateTime* pTime) {
    if (m_pfnLocalTime != nullptr) {
        m_pfnLocalTime(pTime);
        return;
    }
    // The server's own clock, which a time from a server or a GPS fix may have moved away from the
    // machine's.
    if (!FileTimeToLocalDateTime(m_serverClock.GetUTCFileTime(), pTime)) *pTime = SDateTime();
}

void CMessagingProtocolManagement::SetTime(const SDateTime& localTime) {
    TRACE_FRAME("MPM::SetT");
    if (m_pConnectionContextsSet) m_pConnectionContextsSet->HandleClockChange(true);
    m_bTimeSet = true;
    // The recorders split their files at their next packet, so no file spans the clock change.
    CloseRecordersIncompleteFiles();
    if (m_pfnSetClock != nullptr) {
        m_pfnSetClock(localTime);
    } else {
        // The machine's clock changes only when the owner allowed it; otherwise the offset moves.
        m_serverClock.SetTime(localTime);
    }
    ScheduleFirstMidnightStorageUpdate(m_bMidnightStorageUpdates);
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage message(u"Time Set");
        message.Log(m_pLogger.Get(), kLogLevelNormal);
    }
    if (m_pConnectionContextsSet) m_pConnectionContextsSet->HandleClockChange(false);
}

bool CMessagingProtocolManagement::SetTimeFromServer(const std::u16string& wstrText) {
    TRACE_FRAME("MPM::STFS");
    if (wstrText.size() < kMinimumDateTimeLength) return false;
    SDateTime time;
    if (!ParseDateTime(wstrText, &time) || !time.IsValid()) return false;
    SetTime(time);
    return true;
}

void CMessagingProtocolManagement::ScheduleFirstMidnightStorageUpdate(bool bOn) {
    TRACE_FRAME("MPM::SFMSU");
    m_bMidnightStorageUpdates = bOn;
    IScheduler* pScheduler = GetStorageScheduler();
    if (pScheduler == nullptr) return;
    pScheduler->RemoveTaskWithContexts(nullptr, &CMessagingProtocolManagement::NextMidnightStorageUpdate,
                                       reinterpret_cast<uintptr_t>(this), 0);
    if (!bOn) return;
    SDateTime now;
    ReadLocalTime(&now);
    if (!now.IsValid()) return;
    const int64_t llDelay =
        static_cast<int64_t>(kFirstMidnightRunSeconds - now.GetSecondsOfDay()) * kMicrosecondsPerSecond;
    pScheduler->Schedule(llDelay, "first midnight storage update", nullptr,
                         &CMessagingProtocolManagement::NextMidnightStorageUpdate, nullptr,
                         reinterpret_cast<uintptr_t>(this), 0);
}

void CMessagingProtocolManagement::NextMidnightStorageUpdate(IScheduler* pScheduler, uintptr_t context1,
                                                             uintptr_t context2, bool* pbReschedule) {
    (void)context2;
    (void)pbReschedule;
    auto* pManager = reinterpret_cast<CMessagingProtocolManagement*>(context1);
    if (pManager->IsReleased()) return;
    SDateTime now;
    pManager->ReadLocalTime(&now);
    if (!now.IsValid()) return;  // the chain ends until the clock is set again
    const int32_t iSeconds = now.GetSecondsOfDay();
    // Shortly after midnight the recorders start new daily files at their next packet.
    if (iSeconds < kSplitWindowSeconds) pManager->CloseRecordersIncompleteFiles();
    pScheduler->Schedule(static_cast<int64_t>(kNextMidnightRunSeconds - iSeconds) * kMicrosecondsPerSecond,
                         "next midnight storage update", nullptr,
                         &CMessagingProtocolManagement::NextMidnightStorageUpdate, nullptr, context1, 0);
}
