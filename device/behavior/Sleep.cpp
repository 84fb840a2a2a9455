/*
 * Puts the device to sleep, either by scheduling a wake-up time or by switching the modems off for
 * a while, and runs a timed reset for when no connection is active. SleepMinutes and SleepUntil
 * check the clock and the request, then branch on the operation limit to ScheduleWakeUp or
 * DisableModemsFor. The modem path and HandleActiveConnectionsCount share
 * m_bConnectionlessResetAllowed, which keeps a connection count of zero from starting the reset
 * while the modems are off. Delayed work runs through scheduler tasks that carry this object as a
 * plain address, so the object must outlive its pending tasks.
 */
#include <string>

#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/IScheduler.h"
#include "foundation/TimeHelpers.h"
#include "foundation/Utf8.h"
#include "foundation/XMLLogMessage.h"

// Sleeping ("Sleep Minutes", "Sleep Until"), the modem set, and the connection-less reset that follows
// the number of active connections.

namespace {

constexpr int32_t kMinimalSleepMinutes = 2;
constexpr int32_t kSleepCompleteShutdown = 2;
constexpr int32_t kSleepWirelessModemsDisabled = 3;
constexpr int64_t kSecondsPerMinute = 60;
constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
constexpr char16_t kInsaneClockReason[] = u"Sleep while current time is insane";
constexpr char16_t kInvalidTimeToSleep[] = u"Invalid time to sleep";

}  // namespace

void CCaptureDeviceBehaviorBase::GetCurrentLocalTime(SDateTime* pNow) const {
    GetLocalDateTime(pNow);
}

void CCaptureDeviceBehaviorBase::LogInvalidSleepLimit(int32_t limit) const {
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage(u"Invalid sleep operation limit: " + UTF8ToWide(std::to_string(limit)))
            .Log(m_pLogger.Get(), kLogLevelNormal);
    }
}

// The length is checked before the clock, so a request that is too short is only logged and cannot
// trigger the restart. For 10 minutes the delay is 600 seconds: the shutdown path adds it to the
// current time, the modem path passes it on as 600,000,000 microseconds.
void CCaptureDeviceBehaviorBase::SleepMinutes(int32_t minutes, int32_t operationLimit) {
    if (minutes < kMinimalSleepMinutes) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(kInvalidTimeToSleep);
            message.AddParameter(u"Minutes", minutes);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return;
    }
    SDateTime now;
    GetCurrentLocalTime(&now);
    // Without a valid clock no wake-up time can be worked out, so the machine is restarted instead
    // of being put to sleep.
    if (!now.IsValid()) {
        RestartMachine(kInsaneClockReason);
        return;
    }
    const int64_t delaySeconds = static_cast<int64_t>(minutes) * kSecondsPerMinute;
    switch (operationLimit) {
        case kSleepCompleteShutdown: {
            SDateTime wake;
            wake.FromUnixTime(now.ToUnixTime() + delaySeconds);
            ScheduleWakeUp(FormatDateTime(wake));
            break;
        }
        case kSleepWirelessModemsDisabled:
            DisableModemsFor(delaySeconds * kMicrosecondsPerSecond);
            break;
        default:
            LogInvalidSleepLimit(operationLimit);
            break;
    }
}

// Here the clock comes first, because the requested time can only be judged against a valid
// current time.
void CCaptureDeviceBehaviorBase::SleepUntil(const std::u16string& wakeUpTime, int32_t operationLimit) {
    SDateTime now;
    GetCurrentLocalTime(&now);
    if (!now.IsValid()) {
        RestartMachine(kInsaneClockReason);
        return;
    }
    const int64_t nowSeconds = now.ToUnixTime();
    SDateTime wake;
    if (!ParseDateTime(wakeUpTime, &wake)) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(kInvalidTimeToSleep);
            message.AddParameter(u"Time", wakeUpTime);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return;
    }
    const int64_t wakeSeconds = wake.ToUnixTime();
    if (wakeSeconds < nowSeconds + kMinimalSleepAheadSeconds) {
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage message(kInvalidTimeToSleep);
            // The logged difference is negative for a time already past: a wake-up time one minute
            // ago gives -60.
            message.AddParameter(u"Seconds", wakeSeconds - nowSeconds);
            message.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return;
    }
    switch (operationLimit) {
        case kSleepCompleteShutdown:
            ScheduleWakeUp(FormatDateTime(wake));
            break;
        case kSleepWirelessModemsDisabled:
            DisableModemsFor((wakeSeconds - nowSeconds) * kMicrosecondsPerSecond);
            break;
        default:
            LogInvalidSleepLimit(operationLimit);
            break;
    }
}

// Uses SwitchModems rather than EnableModems(false) because it needs the number of modems: with
// none there is nothing to switch back on, so no task is scheduled. The reset is cancelled and
// disallowed first, since a sleeping device is expected to lose its connections.
void CCaptureDeviceBehaviorBase::DisableModemsFor(int64_t delayUs) {
    LogText(kLogLevelNormal, u"Disable modem(s)");
    const int32_t modems = SwitchModems(false);
    IScheduler* scheduler = m_pManager ? m_pManager->GetScheduler() : nullptr;
    if (m_bConnectionlessResetAllowed) RemoveTask(scheduler, &ResetConnectionlessTask);
    m_bConnectionlessResetAllowed = false;
    if (modems == 0) return;
    // One pending wake-up of the modems: a later sleep replaces the earlier one.
    RemoveTask(scheduler, &EnableModemsTask);
    if (scheduler == nullptr || !scheduler->Schedule(delayUs, "enable modems", nullptr, &EnableModemsTask,
                                                     nullptr, reinterpret_cast<uintptr_t>(this), 0)) {
        // If the wake-up task cannot be scheduled, nothing would switch the modems on again later,
        // so they come back at once.
        LogText(kLogLevelNormal, u"Failed to schedule modems enable task");
        EnableModems(true);
    }
}

void CCaptureDeviceBehaviorBase::EnableModemsTask(IScheduler*, uintptr_t context1, uintptr_t, bool*) {
    reinterpret_cast<CCaptureDeviceBehaviorBase*>(context1)->EnableModems(true);
}

// Returns the size of the modem set, not the number of modems that accepted the switch.
int32_t CCaptureDeviceBehaviorBase::SwitchModems(bool enable) {
    for (auto& [key, modem] : m_modems) modem->Enable(enable);
    return static_cast<int32_t>(m_modems.size());
}

// A key that is already present gets its modem replaced, so the count is taken from the map
// instead of being incremented.
void CCaptureDeviceBehaviorBase::AddModem(int32_t key, IDeviceModem* pModem) {
    if (pModem == nullptr) return;
    m_modems[key] = pModem;
    m_iModemCount.store(static_cast<int32_t>(m_modems.size()));
}

void CCaptureDeviceBehaviorBase::AddDiagnosticChannel(IDiagnosticChannel* pChannel) {
    m_diagnosticChannels.emplace_back(pChannel);
}

void CCaptureDeviceBehaviorBase::EnableModems(bool enable) {
    LogText(kLogLevelNormal, enable ? u"Enable modem(s)" : u"Disable modem(s)");
    SwitchModems(enable);
    // The tests look at the flag's old value, so it may only be overwritten at the end. Enabling
    // twice therefore does not restart a running reset period.
    if (enable && !m_bConnectionlessResetAllowed && m_iActiveConnections == 0) {
        ScheduleConnectionlessReset();
    } else if (!enable && m_bConnectionlessResetAllowed && m_pManager) {
        RemoveTask(m_pManager->GetScheduler(), &ResetConnectionlessTask);
    }
    m_bConnectionlessResetAllowed = enable;
}

// False covers both a reset that is not wanted or configured and a scheduler that refused the
// task.
bool CCaptureDeviceBehaviorBase::ScheduleConnectionlessReset() {
    IScheduler* scheduler = m_pManager ? m_pManager->GetScheduler() : nullptr;
    if (scheduler == nullptr || m_iKeepResetUnscheduled != 0 || m_pConnectionlessReset == nullptr ||
        !m_pConnectionlessReset->Valid || !m_pConnectionlessReset->Enabled ||
        m_pConnectionlessReset->PeriodMinutes <= 0)
        return false;
    // Never two pending resets: the period starts again from now.
    RemoveTask(scheduler, &ResetConnectionlessTask);
    return scheduler->Schedule(m_pConnectionlessReset->PeriodMinutes * kMicrosecondsPerMinute,
                               "reset connectionless device", nullptr, &ResetConnectionlessTask, nullptr,
                               reinterpret_cast<uintptr_t>(this), 0);
}

void CCaptureDeviceBehaviorBase::HandleActiveConnectionsCount(int32_t iCount) {
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
        CXMLLogMessage(u"Active connections count = " + UTF8ToWide(std::to_string(iCount)))
            .Log(m_pLogger.Get(), kLogLevelNormal);
    }
    // The exchange yields the old count, so only changes to or from zero act: 2 to 0 starts the
    // reset period, 0 to 1 cancels it, and 1 to 2 or a repeated 0 does nothing.
    const int32_t previous = m_iActiveConnections.exchange(iCount);
    if (iCount == 0 && previous != 0 && m_bConnectionlessResetAllowed) {
        ScheduleConnectionlessReset();
    } else if (iCount > 0 && previous == 0 && m_pManager) {
        RemoveTask(m_pManager->GetScheduler(), &ResetConnectionlessTask);
    }
}
