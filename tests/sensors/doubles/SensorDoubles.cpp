/*
 * Records what sensor code asks of its port owner and scheduler, so that tests can check it and
 * decide when work runs. RecordingPortOwner turns each port call into a line of text.
 * ManualScheduler has no clock or thread: Schedule queues a run, and it leaves the queue through
 * RunOne, which executes it, or through a removal, which aborts it. Each class guards its list
 * with its own mutex, and the scheduler calls tasks only after releasing it, so they may call back
 * into the scheduler.
 */
#include "tests/sensors/doubles/SensorDoubles.h"

#include "foundation/Utf8.h"

void RecordingPortOwner::SetDynamicInputPort(const std::u16string& name, int32_t value, int32_t flag) {
    // Port "a" with value 5 and flag 1 is recorded as "in+ a=5/1"; tests compare this text, so its
    // format must stay stable.
    Add("in+ " + WideToUTF8(name) + "=" + std::to_string(value) + "/" + std::to_string(flag));
}
void RecordingPortOwner::RemoveDynamicInputPort(const std::u16string& name) {
    Add("in- " + WideToUTF8(name));
}
void RecordingPortOwner::SetDynamicOutputPort(const std::u16string& name, int32_t value) {
    Add("out+ " + WideToUTF8(name) + "=" + std::to_string(value));
}
void RecordingPortOwner::RemoveDynamicOutputPort(const std::u16string& name) {
    Add("out- " + WideToUTF8(name));
}
void RecordingPortOwner::Add(std::string line) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.push_back(std::move(line));
}
std::vector<std::string> RecordingPortOwner::Calls() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_calls;
}
void RecordingPortOwner::Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_calls.clear();
}

namespace {

// The task pointer decides alone when given, and the function is compared only without one. With
// both null nothing matches, so a removal cannot empty the queue by accident.
bool Matches(const ManualScheduler::SRun& run, IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) {
    if (pTask != nullptr) return run.Task == pTask;
    return pfnExecute != nullptr && run.Execute == pfnExecute;
}

}  // namespace

ManualScheduler::~ManualScheduler() {
    AbortAll();
}

bool ManualScheduler::Schedule(int64_t delayUs, const char* szName, IScheduledTask* pTask,
                               ScheduledExecuteFunction pfnExecute, ScheduledAbortFunction pfnAbort,
                               uintptr_t context1, uintptr_t context2) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The delay is only stored, for tests to inspect or select by; nothing waits for it.
    m_runs.push_back({delayUs, szName, pTask, pfnExecute, pfnAbort, context1, context2});
    return true;
}

bool ManualScheduler::RemoveTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                             uintptr_t context1, uintptr_t context2) {
    SRun removed;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_runs.begin();
        for (; it != m_runs.end(); ++it) {
            if (Matches(*it, pTask, pfnExecute) && it->Context1 == context1 && it->Context2 == context2)
                break;
        }
        if (it == m_runs.end()) return false;
        // Takes only the first match, so a duplicate with the same contexts stays queued. The copy
        // lets the abort calls below run after the erase and without the lock.
        removed = *it;
        m_runs.erase(it);
    }
    if (removed.Task != nullptr) removed.Task->Abort(this, removed.Context1, removed.Context2);
    if (removed.Abort != nullptr) removed.Abort(this, removed.Context1, removed.Context2);
    return true;
}

int32_t ManualScheduler::RemoveTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) {
    std::vector<SRun> removed;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto it = m_runs.begin(); it != m_runs.end();) {
            if (Matches(*it, pTask, pfnExecute)) {
                // Unlike RemoveTaskWithContexts, this collects every match whatever its contexts,
                // and the aborts follow in queue order.
                removed.push_back(*it);
                it = m_runs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const SRun& run : removed) {
        if (run.Task != nullptr) run.Task->Abort(this, run.Context1, run.Context2);
        if (run.Abort != nullptr) run.Abort(this, run.Context1, run.Context2);
    }
    return static_cast<int32_t>(removed.size());
}

int32_t ManualScheduler::AbortAll() {
    std::vector<SRun> removed;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The swap empties the queue in one step, so a run scheduled by one of the aborts below
        // lands in the new queue and is not aborted by this call.
        removed.swap(m_runs);
    }
    for (const SRun& run : removed) {
        if (run.Task != nullptr) run.Task->Abort(this, run.Context1, run.Context2);
        if (run.Abort != nullptr) run.Abort(this, run.Context1, run.Context2);
    }
    return static_cast<int32_t>(removed.size());
}

bool ManualScheduler::FindTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const SRun& run : m_runs) {
        if (Matches(run, pTask, pfnExecute)) return true;
    }
    return false;
}

bool ManualScheduler::FindTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                           uintptr_t context1, uintptr_t context2) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const SRun& run : m_runs) {
        if (Matches(run, pTask, pfnExecute) && run.Context1 == context1 && run.Context2 == context2)
            return true;
    }
    return false;
}

int32_t ManualScheduler::GetQueueLength() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return static_cast<int32_t>(m_runs.size());
}

std::vector<ManualScheduler::SRun> ManualScheduler::Runs() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_runs;
}

std::vector<ManualScheduler::SRun> ManualScheduler::RunsOf(const std::string& name, uintptr_t context1,
                                                           int64_t delayUs) {
    std::vector<SRun> runs;
    // Runs() takes the lock itself and returns a copy. Holding m_mutex here as well would
    // deadlock, since std::mutex is not recursive.
    for (const SRun& run : Runs()) {
        if (run.Name == name && run.Context1 == context1 && (delayUs < 0 || run.DelayUs == delayUs))
            runs.push_back(run);
    }
    return runs;
}

bool ManualScheduler::RunOne(const std::string& name, uintptr_t context1, int64_t delayUs) {
    SRun run;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_runs.begin();
        for (; it != m_runs.end(); ++it) {
            // A negative delayUs accepts any delay; otherwise it must be equal. The oldest match
            // in the queue wins.
            if (it->Name == name && it->Context1 == context1 && (delayUs < 0 || it->DelayUs == delayUs))
                break;
        }
        if (it == m_runs.end()) return false;
        run = *it;
        // The run leaves the queue before it executes, so a task that looks for itself with
        // FindTask does not find this run, and removing it can no longer abort it.
        m_runs.erase(it);
    }
    bool bReschedule = false;
    if (run.Task != nullptr) run.Task->Execute(this, run.Context1, run.Context2, &bReschedule);
    if (run.Execute != nullptr) run.Execute(this, run.Context1, run.Context2, &bReschedule);
    if (bReschedule) {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A task that asks to be repeated goes to the end of the queue with the same delay and
        // contexts. It does not run again until another RunOne call picks it, so a periodic task
        // advances one step per call.
        m_runs.push_back(run);
    }
    return true;
}
