/*
 * Lets a test decide when recorder work happens and what the recorders are told. A test fills the
 * public maps and members of the host, and the host answers device queries from them while it
 * notes commands, state reports and released channels for later checks. Work that the recorders
 * schedule goes to one of the host's two schedulers and waits there until the test calls RunDue or
 * Poll on that scheduler. Each scheduler has its own clock, separate from the local time that the
 * host reports. MakeDeviceStatus builds a status to store in the host's map, and a device without
 * one there is unknown to GetDeviceRecords.
 */
#pragma once
// Doubles shared by the media recorder and recorders collection tests: a manual scheduler whose tasks
// run when the test says, and a relay-core host with settable device records, clock and storage state.
#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "foundation/IScheduler.h"
#include "foundation/MutualExclusion.h"
#include "recording/MediaRecordersHost.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceConfiguration.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "records/CaptureDeviceStatusExtension.h"
#include "records/Fences.h"

// Queues tasks with their delays; RunDue(until) runs (in due order) every task due at or before
// `until` microseconds of its own clock, which only moves when the test advances it.
class CManualScheduler : public IScheduler {
  public:
    // One queued call. `due` is an absolute time on the scheduler's clock, and `order` numbers the
    // calls in the sequence they were scheduled. When `task` is null the plain functions are used
    // instead.
    struct SEntry {
        int64_t due;
        const char* name;
        IScheduledTask* task;
        ScheduledExecuteFunction execute;
        ScheduledAbortFunction abort;
        uintptr_t c1, c2;
        int64_t order;
    };
    // References are not counted and nothing is deleted here, so the owner must keep the scheduler
    // alive for as long as others use it.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    // Tasks still queued get their abort call at destruction, so the task objects must still exist
    // at that point.
    ~CManualScheduler() override { AbortAll(); }

    bool Schedule(int64_t delay, const char* name, IScheduledTask* task, ScheduledExecuteFunction execute,
                  ScheduledAbortFunction abort, uintptr_t c1, uintptr_t c2) override {
        // A negative delay counts as 0. With the clock at 1000, a delay of 500 gives a due time of
        // 1500 and a delay of -5 gives 1000.
        m_entries.push_back(
            {m_now + std::max<int64_t>(delay, 0), name, task, execute, abort, c1, c2, m_order++});
        return true;
    }
    // Removes only the first entry that matches the task or function and both contexts; RemoveTask
    // below takes all matches whatever their contexts.
    bool RemoveTaskWithContexts(IScheduledTask* task, ScheduledExecuteFunction execute, uintptr_t c1,
                                uintptr_t c2) override {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            // A copy, because the entry is erased before its abort call. The callback then sees a
            // queue without it and may change the queue freely.
            SEntry e = m_entries[i];
            if (Matches(e, task, execute) && e.c1 == c1 && e.c2 == c2) {
                m_entries.erase(m_entries.begin() + static_cast<long>(i));
                AbortEntry(e);
                return true;
            }
        }
        return false;
    }
    int32_t RemoveTask(IScheduledTask* task, ScheduledExecuteFunction execute) override {
        int32_t count = 0;
        // The index moves on only when nothing was erased, since erasing shifts the next entry
        // into the same place.
        for (size_t i = 0; i < m_entries.size();) {
            if (Matches(m_entries[i], task, execute)) {
                SEntry e = m_entries[i];
                m_entries.erase(m_entries.begin() + static_cast<long>(i));
                AbortEntry(e);
                ++count;
            } else {
                ++i;
            }
        }
        return count;
    }
    int32_t AbortAll() override {
        int32_t count = 0;
        // Runs until the queue is empty, so entries that an abort call adds are aborted as well.
        while (!m_entries.empty()) {
            SEntry e = m_entries.front();
            m_entries.erase(m_entries.begin());
            AbortEntry(e);
            ++count;
        }
        return count;
    }
    bool FindTask(IScheduledTask* task, ScheduledExecuteFunction execute) override {
        for (const SEntry& e : m_entries)
            if (Matches(e, task, execute)) return true;
        return false;
    }
    bool FindTaskWithContexts(IScheduledTask* task, ScheduledExecuteFunction execute, uintptr_t c1,
                              uintptr_t c2) override {
        for (const SEntry& e : m_entries)
            if (Matches(e, task, execute) && e.c1 == c1 && e.c2 == c2) return true;
        return false;
    }
    // Runs what is due without moving the clock: 2 if at least one task ran, 1 if none did.
    int32_t Poll() override { return RunDue(m_now) > 0 ? 2 : 1; }
    // This and the next three methods give fixed answers and do not look at the queue; the time
    // pointer is not written. A test that needs the pending work uses Entries or GetQueueLength.
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int32_t GetNumberOfDueTasks() override { return 0; }
    int32_t DumpQueue(char*, int32_t) override { return 0; }
    bool Wait(CManualResetEvent*, uint32_t) override { return false; }
    int32_t GetQueueLength() override { return static_cast<int32_t>(m_entries.size()); }

    // Moves the clock to `until` and runs every task due by then, including tasks those runs schedule.
    int32_t RunDue(int64_t until) {
        int32_t ran = 0;
        // Limits one call to 10000 tasks, so that a task which keeps scheduling itself without a
        // delay cannot hang the test.
        for (int guard = 0; guard < 10000; ++guard) {
            auto it =
                std::min_element(m_entries.begin(), m_entries.end(), [](const SEntry& a, const SEntry& b) {
                    // The earliest due time wins, and equal times run in the order they were
                    // scheduled.
                    return a.due != b.due ? a.due < b.due : a.order < b.order;
                });
            if (it == m_entries.end() || it->due > until) break;
            // Copied and erased before the call, because the task may schedule others; that can
            // reallocate the vector and leave the iterator invalid.
            SEntry e = *it;
            m_entries.erase(it);
            // The clock steps to each task's due time rather than straight to `until`. In
            // RunDue(1000), a task due at 300 that schedules itself again after 400 runs at 300
            // and 700, and its next run at 1100 stays queued. The maximum keeps the clock from
            // going back.
            m_now = std::max(m_now, e.due);
            // Taken from the callback but not acted upon: a task repeats here only by calling
            // Schedule.
            bool again = false;
            if (e.task != nullptr)
                e.task->Execute(this, e.c1, e.c2, &again);
            else if (e.execute != nullptr)
                e.execute(this, e.c1, e.c2, &again);
            ++ran;
        }
        // Time passes up to `until` even if nothing was due; an earlier `until` leaves the clock
        // where it is.
        m_now = std::max(m_now, until);
        return ran;
    }
    int64_t Now() const { return m_now; }
    // Returns a copy, so a test can walk through it while the queue changes.
    std::vector<SEntry> Entries() const { return m_entries; }

  private:
    // A given task is compared by its pointer alone and the function is then ignored. The function
    // counts only when the task is null, and two nulls match nothing.
    static bool Matches(const SEntry& e, IScheduledTask* task, ScheduledExecuteFunction execute) {
        return (task != nullptr && e.task == task) ||
               (task == nullptr && execute != nullptr && e.execute == execute);
    }
    // Picks the task object before the plain function, in the same order as RunDue, and does
    // nothing when neither is set.
    void AbortEntry(const SEntry& e) {
        if (e.task != nullptr)
            e.task->Abort(this, e.c1, e.c2);
        else if (e.abort != nullptr)
            e.abort(this, e.c1, e.c2);
    }
    std::vector<SEntry> m_entries;
    int64_t m_now = 0;
    int64_t m_order = 0;
};

// The relay core as the recorders see it. Owned by the test (counting never deletes).
class CFakeRecordersHost : public IMediaRecordersHost {
  public:
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }

    int32_t GetMP4StreamHeader(int32_t device, int32_t type, int32_t index, int32_t, CMemBlockPtr& header,
                               bool& known) override {
        const auto it = headers.find({device, type, index});
        // An entry without bytes is treated like a missing one: not known, length 0, and `header`
        // left untouched.
        if (it == headers.end() || it->second.empty()) {
            known = false;
            return 0;
        }
        header.SetData(it->second.data(), static_cast<uint32_t>(it->second.size()));
        known = true;
        return static_cast<int32_t>(it->second.size());
    }
    bool GetDeviceRecords(int32_t deviceId, CCaptureDeviceConfiguration* pConfiguration,
                          CCaptureDeviceStatus* pStatus, CCaptureDeviceRules* pRules) override {
        CMutualExclusionLock lock(mutex);
        const auto it = statuses.find(deviceId);
        // The status map alone decides whether a device exists. Outputs passed as null are
        // skipped.
        if (it == statuses.end()) return false;
        if (pStatus != nullptr) *pStatus = it->second;
        // operator[] adds a default configuration when a test has set only a status, so setting
        // the status is enough.
        if (pConfiguration != nullptr) *pConfiguration = configurations[deviceId];
        if (pRules != nullptr) *pRules = CCaptureDeviceRules();
        return true;
    }
    bool IsLocalRecordingDevice(int32_t) override { return local; }
    void GetRecordingLocalTime(SDateTime* pTime) override {
        CMutualExclusionLock lock(mutex);
        *pTime = now;
    }
    IXMLLogger* GetRecordingLogger() override { return logger; }
    bool SendRecorderCommand(SCaptureDeviceCommand& command) override {
        CMutualExclusionLock lock(mutex);
        // Recorded before the refusal is considered, so Sent also lists the commands that were
        // reported as failed.
        commands.push_back(command);
        return !refuseCommands;
    }
    void ReportRecordingStateChange(bool manual) override {
        // Counts both kinds of report, so the automatic ones are reports - manualReports.
        ++reports;
        if (manual) ++manualReports;
    }
    IScheduler* GetRecordingTaskScheduler() override { return &tasks; }
    IScheduler* GetRecordingStorageScheduler() override { return &storage; }
    int32_t GetStorageState() override { return storageState; }
    void SetStorageState(int32_t state) override { storageState = state; }
    bool GetDeviceStatusExtension(int32_t deviceId, CCaptureDeviceStatusExtension* pExtension) override {
        const auto it = extensions.find(deviceId);
        if (it == extensions.end()) return false;
        *pExtension = it->second;
        return true;
    }
    bool GetDeviceFences(int32_t deviceId, std::vector<SFence>* pFences) override {
        const auto it = fences.find(deviceId);
        if (it == fences.end()) return false;
        *pFences = it->second;
        return true;
    }
    // Only the presence of the key counts; the bool stored with it is not read.
    bool HasDeviceLocation(int32_t deviceId) override { return locations.count(deviceId) != 0; }
    void ReleaseRecordedChannel(int32_t deviceId, int32_t mediaType, int32_t index) override {
        CMutualExclusionLock lock(mutex);
        released.push_back({deviceId, mediaType, index});
    }

    // Commands of `type` sent so far, as (media type, index) pairs.
    std::vector<std::pair<int32_t, int32_t>> Sent(int32_t type) {
        CMutualExclusionLock lock(mutex);
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const SCaptureDeviceCommand& c : commands)
            if (c.Type == type) out.push_back({c.MediaType, c.Index});
        return out;
    }

    CMutualExclusion mutex;
    // Keyed by (device, media type, index).
    std::map<std::tuple<int32_t, int32_t, int32_t>, std::vector<uint8_t>> headers;
    std::map<int32_t, CCaptureDeviceStatus> statuses;
    std::map<int32_t, CCaptureDeviceConfiguration> configurations;
    std::map<int32_t, CCaptureDeviceStatusExtension> extensions;
    std::map<int32_t, std::vector<SFence>> fences;
    std::map<int32_t, bool> locations;
    std::vector<SCaptureDeviceCommand> commands;
    std::vector<std::tuple<int32_t, int32_t, int32_t>> released;  // (device, media type, index)
    SDateTime now{2026, 3, 7, 12, 5, 9};
    IXMLLogger* logger = nullptr;
    bool local = true;
    bool refuseCommands = false;  // SendRecorderCommand reports that the device could not be reached
    int32_t reports = 0;
    int32_t manualReports = 0;
    int32_t storageState = 1;
    // The schedulers are declared last and so destroyed first: abort calls made from their
    // destructors still find the mutex and the maps above alive.
    CManualScheduler tasks;
    CManualScheduler storage;
};

// A device status with `videos` H.264 channels (each with audio channel i attached when `audio`) and
// as many AAC audio channels, all enabled.
inline CCaptureDeviceStatus MakeDeviceStatus(int32_t deviceId, int32_t videos, bool audio,
                                             int32_t width = 160, int32_t height = 120) {
    CCaptureDeviceStatus status;
    status.DeviceID = deviceId;
    status.Name = u"Gate camera";
    for (int32_t i = 0; i < videos; ++i) {
        SVideoChannelStatus video;
        video.Name = u"Front";
        video.Enable = true;
        // -1 stands for no attached audio. Otherwise the index is i, which fits because the loop
        // appends exactly one audio channel per turn.
        video.AudioChannel = audio ? i : -1;
        // By reference, so that the values land in the channel's own encoders; all of them get the
        // same settings.
        for (SEncoderParameters& encoder : video.Encoders) {
            encoder.CompressionAlgorithm = 7;
            encoder.Width = width;
            encoder.Height = height;
            encoder.FrameRate = 25;
            encoder.Bitrate = 256000;
        }
        status.VideoChannels.push_back(video);
        if (audio) {
            SAudioChannelStatus a;
            a.Name = u"Mic";
            a.Enable = true;
            a.CompressionAlgorithm = 5;
            a.SampleRate = 16000;
            a.NumberOfChannels = 1;
            a.ChannelSampleSize = 2;
            a.Bitrate = 32000;
            status.AudioChannels.push_back(a);
        }
    }
    return status;
}
