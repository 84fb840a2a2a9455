/*
 * Supplies a buffer sender that stores the frames it is given and a scheduler whose time moves
 * only when a test advances it. Code under test queues runs, the test moves the clock, the runs
 * execute on the calling thread, and the frames they send can then be taken and compared. Each
 * class protects its state with its own mutex. The scheduler releases its mutex before it calls a
 * task, so a task may schedule or remove runs from inside its callback.
 */
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/CameraEngineProtocol.h"

using Frame = std::vector<uint8_t>;

// Records every frame written. Refuses all frames when `bRefuseAll` is set, or the frame numbered
// `iRefuseFrame` (0-based, counting refused ones too). Thread-safe; WaitForFrames is bounded in time.
class RecordingCameraSender : public ICameraEngineBufferSender {
  public:
    bool SendCameraEngineBuffer(const uint8_t* pBuffer, uint32_t length) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Counted before the refusal check, so a refused frame uses up a number: with frame 1
        // refused, offers 0, 1 and 2 leave frames 0 and 2 stored.
        const int32_t index = m_iOffered++;
        if (m_bRefuseAll || index == m_iRefuseFrame) return false;
        // Copies the bytes, so the caller may reuse its buffer as soon as the call returns.
        m_frames.emplace_back(pBuffer, pBuffer + length);
        m_changed.notify_all();
        return true;
    }
    std::vector<Frame> Frames() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames;
    }
    // The frames written since the last call.
    std::vector<Frame> TakeFrames() {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<Frame> taken;
        // The swap empties the store but leaves `m_iOffered` alone, so numbers given to
        // RefuseFrame keep counting from the sender's creation.
        taken.swap(m_frames);
        return taken;
    }
    // Waits at most `timeoutMs` for `count` frames in total; true when they came.
    bool WaitForFrames(size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Compares with the frames held now, so those removed by TakeFrames no longer count. If
        // enough are already there it returns at once.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_frames.size() >= count; });
    }
    // Waits at most `timeoutMs` until `done` (called under the guard with every frame so far) holds.
    bool WaitUntil(const std::function<bool(const std::vector<Frame>&)>& done, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // `done` runs with the mutex held, so it must not call this sender's methods: each of them
        // locks the same mutex.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(m_frames); });
    }
    void RefuseAll(bool refuse) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bRefuseAll = refuse;
    }
    void RefuseFrame(int32_t index) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_iRefuseFrame = index;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Frame> m_frames;
    int32_t m_iOffered = 0;
    // Offers are numbered from 0, so -1 refuses none.
    int32_t m_iRefuseFrame = -1;
    bool m_bRefuseAll = false;
};

// A scheduler on a test clock: nothing runs until the test advances the clock, and then every run that
// has come due runs in due order (ties in queueing order), on the test's thread, outside the guard.
// Owned by the test (counts kept, never deletes); its destructor aborts what is still queued.
class ClockScheduler final : public IScheduler {
  public:
    // A queued run is carried either by `pTask` or by the function pointers. `llDueUs` is a point
    // on the test clock, while `llDelayUs` keeps the delay as requested so that a repeat can use
    // it again.
    struct SRun {
        int64_t llDueUs;
        int64_t llDelayUs;
        std::string Name;
        IScheduledTask* pTask;
        ScheduledExecuteFunction pfnExecute;
        ScheduledAbortFunction pfnAbort;
        uintptr_t Context1;
        uintptr_t Context2;
        int64_t llSequence;
    };

    // Calls Abort on tasks still queued. Their pointers are not counted here, so a task must
    // outlive the scheduler or be removed first.
    ~ClockScheduler() override { AbortAll(); }

    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }

    bool Schedule(int64_t delayUs, const char* szName, IScheduledTask* pTask,
                  ScheduledExecuteFunction pfnExecute, ScheduledAbortFunction pfnAbort, uintptr_t context1,
                  uintptr_t context2) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A refused run is neither stored nor aborted; the caller learns of it only from the
        // result.
        if (m_bRefuse) return false;
        // A negative delay counts as zero: at time 500 a delay of -20 is due at 500. The sequence
        // number records queueing order for runs due at the same time.
        m_runs.push_back({m_llNowUs + std::max<int64_t>(delayUs, 0), delayUs, szName ? szName : "", pTask,
                          pfnExecute, pfnAbort, context1, context2, m_llSequence++});
        return true;
    }
    bool RemoveTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute,
                                uintptr_t context1, uintptr_t context2) override {
        // The limit of 1 removes only the earliest queued match, so an identical second run stays.
        // Abort is called after Take has released the mutex.
        std::vector<SRun> removed = Take(
            [&](const SRun& r) {
                return Matches(r, pTask, pfnExecute) && r.Context1 == context1 && r.Context2 == context2;
            },
            1);
        for (const SRun& r : removed) Abort(r);
        return !removed.empty();
    }
    int32_t RemoveTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) override {
        std::vector<SRun> removed =
            Take([&](const SRun& r) { return Matches(r, pTask, pfnExecute); }, SIZE_MAX);
        for (const SRun& r : removed) Abort(r);
        return static_cast<int32_t>(removed.size());
    }
    int32_t AbortAll() override {
        std::vector<SRun> removed = Take([](const SRun&) { return true; }, SIZE_MAX);
        for (const SRun& r : removed) Abort(r);
        return static_cast<int32_t>(removed.size());
    }
    bool FindTask(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::any_of(m_runs.begin(), m_runs.end(),
                           [&](const SRun& r) { return Matches(r, pTask, pfnExecute); });
    }
    bool FindTaskWithContexts(IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute, uintptr_t context1,
                              uintptr_t context2) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::any_of(m_runs.begin(), m_runs.end(), [&](const SRun& r) {
            return Matches(r, pTask, pfnExecute) && r.Context1 == context1 && r.Context2 == context2;
        });
    }
    // Runs what is due without moving the clock, and returns 2 if anything ran, otherwise 1.
    int32_t Poll() override { return AdvanceUs(0) > 0 ? 2 : 1; }
    // This and the next three give fixed answers without looking at the queue. Runs and
    // GetQueueLength show what is really waiting.
    bool GetTimeToNextTask(int64_t*) override { return false; }
    int32_t GetNumberOfDueTasks() override { return 0; }
    int32_t DumpQueue(char*, int32_t) override { return 0; }
    bool Wait(CManualResetEvent*, uint32_t) override { return false; }
    int32_t GetQueueLength() override {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<int32_t>(m_runs.size());
    }

    // Moves the clock forward by `us`, running each run as the clock reaches its due time. Returns the
    // number of runs executed (at most 10,000: a run that keeps rescheduling itself cannot hang a test).
    int32_t AdvanceUs(int64_t us) {
        int32_t executed = 0;
        // The target is fixed at the start, and runs queued by a callback are included if they
        // fall due by then. A run with delay 100 that keeps rescheduling, advanced by 250 from 0,
        // executes at 100 and 200; the next is due at 300, so the result is 2 and the clock ends
        // at 250.
        const int64_t target = Now() + us;
        while (executed < 10000) {
            SRun run;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                auto next = std::min_element(m_runs.begin(), m_runs.end(), [](const SRun& a, const SRun& b) {
                    return a.llDueUs != b.llDueUs ? a.llDueUs < b.llDueUs : a.llSequence < b.llSequence;
                });
                if (next == m_runs.end() || next->llDueUs > target) break;
                // Copied out and erased before it executes, so a callback that searches the queue
                // does not find its own run.
                run = *next;
                m_runs.erase(next);
                // The maximum keeps the clock from going back: runs left over when the 10,000
                // limit stopped an earlier advance can be due before the present time.
                m_llNowUs = std::max(m_llNowUs, run.llDueUs);
            }
            bool bReschedule = false;
            // A task takes precedence over the function. Without a task, `pfnExecute` must be set.
            if (run.pTask)
                run.pTask->Execute(this, run.Context1, run.Context2, &bReschedule);
            else
                run.pfnExecute(this, run.Context1, run.Context2, &bReschedule);
            // The repeat is due one delay after the clock's present time and queues behind others
            // due at that moment. It goes through Schedule, so while Refuse is on it is dropped.
            if (bReschedule)
                Schedule(run.llDelayUs, run.Name.c_str(), run.pTask, run.pfnExecute, run.pfnAbort,
                         run.Context1, run.Context2);
            ++executed;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_llNowUs = std::max(m_llNowUs, target);
        return executed;
    }
    int32_t AdvanceMs(int64_t ms) { return AdvanceUs(ms * 1000); }

    int64_t Now() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_llNowUs;
    }
    std::vector<SRun> Runs() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_runs;
    }
    // Affects new runs only; those already queued still execute.
    void Refuse(bool refuse) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bRefuse = refuse;
    }

  private:
    static bool Matches(const SRun& r, IScheduledTask* pTask, ScheduledExecuteFunction pfnExecute) {
        // With a task given, the function is ignored and all runs of that task match. Without one
        // the function decides, and if both are null nothing matches.
        return (pTask && r.pTask == pTask) || (!pTask && pfnExecute && r.pfnExecute == pfnExecute);
    }
    template <class Pred>
    std::vector<SRun> Take(Pred pred, size_t limit) {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<SRun> taken, kept;
        // Both lists keep queueing order. Once `limit` runs are taken, the rest are kept without
        // being tested.
        for (const SRun& r : m_runs) (taken.size() < limit && pred(r) ? taken : kept).push_back(r);
        m_runs.swap(kept);
        return taken;
    }
    // Must be called without the mutex held, since the callback may use the scheduler again. A run
    // with neither a task nor an abort function is dropped silently.
    void Abort(const SRun& r) {
        if (r.pTask)
            r.pTask->Abort(this, r.Context1, r.Context2);
        else if (r.pfnAbort)
            r.pfnAbort(this, r.Context1, r.Context2);
    }

    std::mutex m_mutex;
    std::vector<SRun> m_runs;
    int64_t m_llNowUs = 0;
    int64_t m_llSequence = 0;
    bool m_bRefuse = false;
    std::atomic<int32_t> m_iRefs{0};
};
