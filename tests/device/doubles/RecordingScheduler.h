/*
 * Keeps scheduled runs in a list in the order they were queued, with no regard to their delays and
 * no clock. Code under test adds and removes entries through the scheduler interface; the test
 * inspects them by name and fires one by hand with RunNamed. Removal calls the entry's abort
 * function after the entry has left the list, so a callback may itself use the scheduler.
 */
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/IScheduler.h"

// A scheduler that only keeps what is queued, for tests to read: nothing ever runs unless the test
// calls RunNamed. Owned by the test (AddRef/Release count but never delete). One thread.
class CRecordingScheduler : public IScheduler {
  public:
    struct SEntry {
        int64_t DelayUs = 0;
        std::string Name;
        ScheduledExecuteFunction Execute = nullptr;
        uintptr_t Context1 = 0;
        uintptr_t Context2 = 0;
        ScheduledAbortFunction Abort = nullptr;  // called when the run is removed, as the real scheduler does
    };

    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }

    bool Schedule(int64_t delayUs, const char* szName, IScheduledTask*, ScheduledExecuteFunction pfnExecute,
                  ScheduledAbortFunction pfnAbort, uintptr_t context1, uintptr_t context2) override {
        // The name is copied into a string, so szName must not be null. Equal runs are not merged:
        // scheduling the same one twice leaves two entries.
        entries.push_back(SEntry{delayUs, szName, pfnExecute, context1, context2, pfnAbort});
        return true;
    }
    bool RemoveTaskWithContexts(IScheduledTask*, ScheduledExecuteFunction pfnExecute, uintptr_t context1,
                                uintptr_t context2) override {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const SEntry& e) {
            // The task pointer plays no part in the match; the function and both contexts identify
            // a run. Just the first match is removed.
            return e.Execute == pfnExecute && e.Context1 == context1 && e.Context2 == context2;
        });
        if (it == entries.end()) return false;
        // Copied before the erase, which invalidates the iterator; the abort function still needs
        // the contexts.
        const SEntry removed = *it;
        entries.erase(it);
        if (removed.Abort != nullptr) removed.Abort(this, removed.Context1, removed.Context2);
        return true;
    }
    int32_t RemoveTask(IScheduledTask*, ScheduledExecuteFunction pfnExecute) override {
        // Aborts wait until erase_if has finished, since a callback that schedules or removes
        // would change the vector while it is being walked.
        std::vector<SEntry> removed;
        std::erase_if(entries, [&](const SEntry& e) {
            if (e.Execute != pfnExecute) return false;
            removed.push_back(e);
            return true;
        });
        for (const SEntry& e : removed)
            if (e.Abort != nullptr) e.Abort(this, e.Context1, e.Context2);
        return static_cast<int32_t>(removed.size());
    }
    int32_t AbortAll() override {
        std::vector<SEntry> removed;
        // The swap empties the queue first, so whatever an abort function schedules stays queued
        // and is not in the returned count.
        removed.swap(entries);
        for (const SEntry& e : removed)
            if (e.Abort != nullptr) e.Abort(this, e.Context1, e.Context2);
        return static_cast<int32_t>(removed.size());
    }
    bool FindTask(IScheduledTask*, ScheduledExecuteFunction pfnExecute) override {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const SEntry& e) { return e.Execute == pfnExecute; });
    }
    bool FindTaskWithContexts(IScheduledTask*, ScheduledExecuteFunction pfnExecute, uintptr_t context1,
                              uintptr_t context2) override {
        return std::any_of(entries.begin(), entries.end(), [&](const SEntry& e) {
            return e.Execute == pfnExecute && e.Context1 == context1 && e.Context2 == context2;
        });
    }
    int32_t Poll() override { return 1; }
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int32_t GetNumberOfDueTasks() override { return 0; }
    int32_t DumpQueue(char*, int32_t) override { return 0; }
    bool Wait(CManualResetEvent*, uint32_t) override { return false; }
    int32_t GetQueueLength() override { return static_cast<int32_t>(entries.size()); }

    // Queued runs named `name`.
    int32_t Count(const std::string& name) const {
        return static_cast<int32_t>(
            std::count_if(entries.begin(), entries.end(), [&](const SEntry& e) { return e.Name == name; }));
    }
    // The delay of the first run named `name`; -1 when none is queued.
    int64_t DelayOf(const std::string& name) const {
        // First means first queued, not soonest: with delays 500 and then 100 under one name, the
        // answer is 500.
        for (const SEntry& e : entries)
            if (e.Name == name) return e.DelayUs;
        return -1;
    }
    // Runs the first queued run named `name` once (it stays queued). Returns its reschedule flag.
    bool RunNamed(const std::string& name) {
        for (const SEntry& e : entries) {
            if (e.Name != name) continue;
            bool reschedule = false;
            // The function may schedule more runs, and a growing vector would invalidate e, so a
            // copy is used. Returning straight after the call also keeps the loop from going on
            // with a stale iterator.
            const SEntry copy = e;
            copy.Execute(this, copy.Context1, copy.Context2, &reschedule);
            return reschedule;
        }
        // No run of that name gives false as well, so use Count to tell this from a run that
        // declined to be rescheduled.
        return false;
    }

    std::vector<SEntry> entries;

  private:
    std::atomic<int32_t> m_iRefs{0};
};
