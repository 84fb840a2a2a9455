/*
 * Runs a device's timed jobs and handles changes in its storage state. The static task functions
 * turn the first context back into the device and call its methods. ScheduleTasks starts the jobs
 * that the device's settings call for, and UnscheduleTasks takes them off the same two schedulers.
 * A storage state comes in through HandleStorageFunctionalState or the timed check; both end in
 * NotifyStorageFunctionalStateChange, where m_bStorageStateReported decides whether a healthy
 * state is worth announcing.
 */
#include <string>

#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/IScheduler.h"
#include "foundation/XMLLogMessage.h"

// The device's timed tasks. Each is scheduled with no task object, the device as first context and 0
// as second, so a removal names the task by its execute function.

namespace {

constexpr int32_t kStorageStateOK = 1;
constexpr int32_t kStorageStateMissing = 6;
constexpr int32_t kDeviceEventStorageFunctionalState = 31;
// Local to this source file; UpwardMessages.cpp defines its own copy, so a change here does not
// reach the messages sent there.
constexpr int32_t kDeviceSendMode = 4;

// The context is a bare address that holds no reference, so a device's tasks must be removed
// before the device is destroyed. The cast is right only while the Schedule calls pass `this` as
// this very class.
CCaptureDeviceBehaviorBase* DeviceOf(uintptr_t context) {
    return reinterpret_cast<CCaptureDeviceBehaviorBase*>(context);
}

// The storage state's name; null outside the table.
const char16_t* StorageStateName(int32_t state) {
    for (const SEnumName& row : g_StorageFunctionalStateNames) {
        if (row.Value == state) return row.Name;
    }
    return nullptr;
}

}  // namespace

// The terminating flag is read after the work, so a shutdown that begins during the send still
// stops the repetition.
void CCaptureDeviceBehaviorBase::SendTimeAliveTask(IScheduler*, uintptr_t context1, uintptr_t,
                                                   bool* pbReschedule) {
    CCaptureDeviceBehaviorBase* device = DeviceOf(context1);
    device->SendTimeAlive();
    *pbReschedule = !device->m_bTerminating;
}

void CCaptureDeviceBehaviorBase::ModifyRatesTask(IScheduler*, uintptr_t context1, uintptr_t,
                                                 bool* pbReschedule) {
    CCaptureDeviceBehaviorBase* device = DeviceOf(context1);
    device->ModifyRates();
    *pbReschedule = !device->m_bTerminating;
}

void CCaptureDeviceBehaviorBase::ReturnPtzCameraTask(IScheduler*, uintptr_t context1, uintptr_t,
                                                     bool* pbReschedule) {
    CCaptureDeviceBehaviorBase* device = DeviceOf(context1);
    device->ReturnPTZCamera();
    *pbReschedule = !device->m_bTerminating;
}

void CCaptureDeviceBehaviorBase::RestartDeviceTask(IScheduler*, uintptr_t context1, uintptr_t, bool*) {
    DeviceOf(context1)->RestartMachine(u"scheduled system restart");
}

// Connections are counted when the task runs, not when it was scheduled, so a client that
// connected in the meantime prevents the restart.
void CCaptureDeviceBehaviorBase::ResetConnectionlessTask(IScheduler*, uintptr_t context1, uintptr_t, bool*) {
    CCaptureDeviceBehaviorBase* device = DeviceOf(context1);
    if (device->m_iActiveConnections == 0) device->RestartMachine(u"No active connections.");
}

// Asks the manager for the current state and only announces it: the stored StorageFunctionalState
// stays as it was and no monitor message goes out.
void CCaptureDeviceBehaviorBase::CheckStorageTask(IScheduler*, uintptr_t context1, uintptr_t, bool*) {
    CCaptureDeviceBehaviorBase* device = DeviceOf(context1);
    if (device->m_pManager)
        device->NotifyStorageFunctionalStateChange(device->m_pManager->GetStorageFunctionalState());
}

// The null task object, `this` and 0 must match what the Schedule calls pass, or nothing is found.
// Since `this` is part of the match, other devices' tasks with the same function stay. A null
// scheduler counts as nothing removed, which HandleStorageFunctionalState relies on.
int32_t CCaptureDeviceBehaviorBase::RemoveTask(IScheduler* scheduler, ScheduledExecuteFunction function) {
    if (scheduler == nullptr) return 0;
    return scheduler->RemoveTaskWithContexts(nullptr, function, reinterpret_cast<uintptr_t>(this), 0) ? 1 : 0;
}

bool CCaptureDeviceBehaviorBase::ScheduleRestartTask() {
    IScheduler* scheduler = m_pManager ? m_pManager->GetScheduler() : nullptr;
    if (scheduler == nullptr || m_status.RestartPeriod <= 0) return false;
    // Widened before multiplying: one hour is 3,600,000,000 microseconds, already more than a
    // 32-bit int can hold.
    const int64_t delay = static_cast<int64_t>(m_status.RestartPeriod) * kMicrosecondsPerHour;
    if (delay <= 0) return false;
    return scheduler->Schedule(delay, "restart device", nullptr, &RestartDeviceTask, nullptr,
                               reinterpret_cast<uintptr_t>(this), 0);
}

int32_t CCaptureDeviceBehaviorBase::ScheduleTasks() {
    if (!m_pManager) return 0;
    IScheduler* scheduler = m_pManager->GetScheduler();
    if (scheduler == nullptr) return 0;
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    int32_t count = 0;
    IScheduler* taskScheduler = m_pManager->GetTaskScheduler();
    // This task goes to the task scheduler, unlike the others here, so UnscheduleTasks has to
    // remove it from there.
    if (taskScheduler != nullptr && m_bSendTimeAlive) {
        count += taskScheduler->Schedule(kSendTimeAlivePeriodUs, "send time alive", nullptr,
                                         &SendTimeAliveTask, nullptr, self, 0);
    }
    count += scheduler->Schedule(kModifyRatesPeriodUs, "modify rates", nullptr, &ModifyRatesTask, nullptr,
                                 self, 0);
    if (!m_configuration.PtzEngines.empty()) {
        count += scheduler->Schedule(kReturnPtzCameraPeriodUs, "return ptz camera", nullptr,
                                     &ReturnPtzCameraTask, nullptr, self, 0);
    }
    count += ScheduleRestartTask();
    count += ScheduleConnectionlessReset() ? 1 : 0;
    const int32_t storageState = m_statusExtension.StorageFunctionalState;
    if (storageState == kStorageStateOK) {
        // A healthy storage needs nothing.
    } else if (storageState == kStorageStateMissing) {
        // Drops a check left from an earlier call, so that scheduling again does not stack a
        // second one. The removal is not counted.
        RemoveTask(scheduler, &CheckStorageTask);
        count += scheduler->Schedule(kStorageCheckPeriodUs, "check storage functional state", nullptr,
                                     &CheckStorageTask, nullptr, self, 0);
    } else if (m_rules.Storage) {
        SendStorageWarning(storageState);
    }
    // The UDP agents' idle counter is scheduled by the agents' collection itself.
    return count;
}

// Returns how many removals succeeded; tasks that were never scheduled add 0, so it can be called
// whatever ScheduleTasks started.
int32_t CCaptureDeviceBehaviorBase::UnscheduleTasks() {
    if (!m_pManager) return 0;
    int32_t removed = 0;
    if (IScheduler* scheduler = m_pManager->GetScheduler()) {
        removed += RemoveTask(scheduler, &ModifyRatesTask);
        removed += RemoveTask(scheduler, &RestartDeviceTask);
        removed += RemoveTask(scheduler, &ReturnPtzCameraTask);
        removed += RemoveTask(scheduler, &CheckStorageTask);
        removed += RemoveTask(scheduler, &ResetConnectionlessTask);
    }
    if (IScheduler* taskScheduler = m_pManager->GetTaskScheduler()) {
        removed += RemoveTask(taskScheduler, &SendTimeAliveTask);
        // The exchange reads and clears the flag in one step, so of two concurrent callers only
        // one tries the removal.
        if (m_bEncoderUpdateScheduled.exchange(false)) removed += RemoveTask(taskScheduler, &UpdateEncoderParamsTask);
    }
    return removed;
}

// A reported state replaces the pending check, so that is removed first. State and size are stored
// before the monitor message is built, since the message carries both. Without a manager the state
// is still stored and announced locally.
void CCaptureDeviceBehaviorBase::HandleStorageFunctionalState(int32_t iState) {
    if (m_pManager) RemoveTask(m_pManager->GetScheduler(), &CheckStorageTask);
    m_statusExtension.StorageFunctionalState = iState;
    if (m_pManager) {
        m_statusExtension.StorageSize = m_pManager->GetStorageSize();
        SMonitorMessage message;
        message.Type = kMonitorMessageDeviceStorageConditions;
        message.DeviceID = m_iDeviceId;
        message.FunctionalState = iState;
        message.Size = m_statusExtension.StorageSize;
        m_pManager->DistributeMonitorMessage(message, kDeviceSendMode);
    }
    NotifyStorageFunctionalStateChange(iState);
}

void CCaptureDeviceBehaviorBase::NotifyStorageFunctionalStateChange(int32_t state) {
    // A healthy storage is not announced until a problem was.
    if (state == kStorageStateOK && !m_bStorageStateReported) return;
    // Stays set from here on. With a first state of 1 nothing happens; after 6 and then 1, both
    // are announced. A state without a name posts no event but still sets the flag.
    m_bStorageStateReported = true;
    if (const char16_t* name = StorageStateName(state))
        PostDeviceNamedValueEvent(kDeviceEventStorageFunctionalState, name, 0);
    if (m_rules.Storage) SendStorageWarning(state);
}

// Does not test m_rules.Storage itself; both callers do. It sets the flag because ScheduleTasks
// calls it directly, and a later recovery must then be announced.
void CCaptureDeviceBehaviorBase::SendStorageWarning(int32_t state) {
    m_bStorageStateReported = true;
    if (const char16_t* name = StorageStateName(state))
        SendPhoneTextWarning(std::u16string(u"Device storage functional state: ") + name);
}
