/*
 * Drives the scheduler through its public calls and checks return values, queue counts and which
 * runs were executed or aborted. Most tests use a fixture with a hand-moved clock: they schedule
 * entries, advance the tick counter, then poll, so a due time can be hit to the exact tick.
 * Recording tasks and counter functions keep the evidence that the assertions read afterwards. A
 * smaller group measures waiting and cross-thread wake-ups in real time, and a final stress test
 * balances the number of runs queued against the number that ended.
 */
#include "foundation/Scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ManualResetEvent.h"
#include "foundation/Sticky.h"
#include "foundation/Stopwatch.h"

namespace {

// A clock the test moves by hand: the scheduler's stopwatch reads it.
std::atomic<int64_t> g_fakeTicks{1'000'000};
// Passed to InitializeClock as the tick source. With a frequency of 1,000,000 one tick is one
// microsecond, so the delays in the tests can be read directly as ticks.
int64_t FakeTicks() { return g_fakeTicks.load(); }

// Exposes the scheduler's lock so a test can hold it from another thread or check it is released.
class CTestScheduler : public CScheduler {
public:
    using CScheduler::GetMutex;
};

CStickyPtr<CTestScheduler> MakeScheduler() { return MakeSticky<CTestScheduler>(); }

// Records every execute and abort call, with the contexts it was given.
class CRecordingTask : public IScheduledTask {
public:
    struct SCall {
        bool bAbort;
        uintptr_t context1;
        uintptr_t context2;
    };

    // The call is recorded under the mutex, but the callback runs after the mutex is released. A
    // callback may remove this same task, which calls Abort on the same thread. Abort locks
    // m_mutex too, and a std::mutex cannot be locked twice by one thread.
    void Execute(IScheduler* pScheduler, uintptr_t context1, uintptr_t context2, bool* pbReschedule) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back({false, context1, context2});
        }
        if (m_onExecute) m_onExecute(pScheduler, context1, context2, pbReschedule);
    }
    void Abort(IScheduler*, uintptr_t context1, uintptr_t context2) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({true, context1, context2});
    }

    // Counts the recorded calls of one kind: true selects aborts, false selects executions.
    int Count(bool bAbort) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (const SCall& call : m_calls) n += call.bAbort == bAbort ? 1 : 0;
        return n;
    }
    int Executions() const { return Count(false); }
    int Aborts() const { return Count(true); }
    // Returns a copy, so the caller can index or loop over it after the lock is gone, even if more
    // calls are recorded meanwhile.
    std::vector<SCall> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    // Optional behaviour for a run; when empty, Execute only records. The mutex does not cover it,
    // so set or clear it only while no other thread can be running the task.
    std::function<void(IScheduler*, uintptr_t, uintptr_t, bool*)> m_onExecute;

private:
    mutable std::mutex m_mutex;
    std::vector<SCall> m_calls;
};

// Plain execute and abort functions count into the object their first context points at.
struct SCounters {
    std::atomic<int> executed{0};
    std::atomic<int> aborted{0};
};
// context1 must hold the address of a live SCounters. A run queued with it must therefore be
// executed, removed or aborted before that object goes away.
void CountExecute(IScheduler*, uintptr_t context1, uintptr_t, bool*) {
    reinterpret_cast<SCounters*>(context1)->executed++;
}
void CountAbort(IScheduler*, uintptr_t context1, uintptr_t) { reinterpret_cast<SCounters*>(context1)->aborted++; }
// Does nothing. It serves as a second function address, to show that entries are matched by their
// execute function.
void OtherExecute(IScheduler*, uintptr_t, uintptr_t, bool*) {}

// Tests that need exact time run on the fake clock. The scheduler outlives the tasks declared in a test
// body, so a test aborts what it leaves queued before its tasks go out of scope.
class SchedulerFakeClockTest : public ::testing::Test {
protected:
    // The fake clock goes in before the scheduler is made, so that the scheduler's times start
    // from a fake reading. Resetting the ticks gives each test the same starting point.
    void SetUp() override {
        g_fakeTicks = 1'000'000;
        InitializeClock(1'000'000, &FakeTicks);
        m_scheduler = MakeScheduler();
    }
    // The scheduler is dropped while the fake clock is still installed. The platform clock then
    // comes back for the tests that measure real time.
    void TearDown() override {
        m_scheduler = nullptr;
        ResetClockToPlatform();
    }
    // Adds raw ticks. They equal microseconds only at the fixture's frequency of 1,000,000; a test
    // that installs another frequency has to convert.
    void Advance(int64_t microseconds) { g_fakeTicks += microseconds; }

    CStickyPtr<CTestScheduler> m_scheduler;
};

TEST_F(SchedulerFakeClockTest, ZeroDelayRunsAtNextPollAndLaterTaskWaitsForItsTime) {
    CRecordingTask now, later;
    m_scheduler->Schedule(0, "now", &now, nullptr, nullptr, 1, 2);
    m_scheduler->Schedule(100000, "later", &later, nullptr, nullptr, 0, 0);
    // Throughout these tests Poll gives 2 when it executed at least one run and 1 when it executed
    // none.
    EXPECT_EQ(m_scheduler->Poll(), 2);
    ASSERT_EQ(now.Executions(), 1);
    EXPECT_EQ(now.Calls()[0].context1, 1u);
    EXPECT_EQ(now.Calls()[0].context2, 2u);
    Advance(50000);
    EXPECT_EQ(m_scheduler->Poll(), 1);
    EXPECT_EQ(later.Executions(), 0);
    // 50,000 + 49,999 = 99,999, one microsecond short of the 100,000 delay, so this poll must
    // still run nothing.
    Advance(49999);
    EXPECT_EQ(m_scheduler->Poll(), 1);
    Advance(1);  // due means due time <= reading
    EXPECT_EQ(m_scheduler->Poll(), 2);
    EXPECT_EQ(later.Executions(), 1);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
}

// A run asks to be queued again by setting the flag it is handed. The next due time is counted
// from the end of the run, so a slow or late run pushes the later ones back.
TEST_F(SchedulerFakeClockTest, RescheduledTaskRunsOneDelayAfterItLastRan) {
    CRecordingTask task;
    task.m_onExecute = [this](IScheduler*, uintptr_t, uintptr_t, bool* pbReschedule) {
        EXPECT_FALSE(*pbReschedule);  // the flag starts false on every run
        Advance(300);                 // the run itself takes time
        *pbReschedule = true;
    };
    m_scheduler->Schedule(1000, "periodic", &task, nullptr, nullptr, 0, 0);
    Advance(1500);  // polled late: due at 1000, runs at 1500, ends at 1800
    m_scheduler->Poll();
    EXPECT_EQ(task.Executions(), 1);
    int64_t nextUs = -1;
    task.m_onExecute = nullptr;  // the next run does not reschedule: GetTimeToNextTask must not run it
    ASSERT_TRUE(m_scheduler->GetTimeToNextTask(&nextUs));
    // The run ended at 1800, so the next is due at 2800 and the wait is 1000. Counting from the
    // old due time would give 2000 and a wait of only 200.
    EXPECT_EQ(nextUs, 1000);  // one delay after the run ended, not after the old due time
    Advance(1000);
    m_scheduler->Poll();
    EXPECT_EQ(task.Executions(), 2);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
}

TEST_F(SchedulerFakeClockTest, DueTasksRunInDueTimeOrder) {
    std::vector<int> order;
    CRecordingTask task;
    task.m_onExecute = [&order](IScheduler*, uintptr_t context1, uintptr_t, bool*) {
        order.push_back(static_cast<int>(context1));
    };
    // The position in this array is passed as context1. Sorted by delay the values are -200, -50,
    // 0, 100, 300, 500, which are positions 1, 5, 3, 4, 2, 0.
    const int64_t delays[] = {500, -200, 300, 0, 100, -50};
    for (int i = 0; i < 6; ++i) m_scheduler->Schedule(delays[i], "t", &task, nullptr, nullptr, i, 0);
    Advance(1000);
    EXPECT_EQ(m_scheduler->Poll(), 2);
    EXPECT_EQ(order, (std::vector<int>{1, 5, 3, 4, 2, 0}));
}

TEST_F(SchedulerFakeClockTest, NegativeDelayIsDueAtOnceAndDoesNotDelayQueuedTasks) {
    CRecordingTask queued, late;
    m_scheduler->Schedule(1000, "queued", &queued, nullptr, nullptr, 0, 0);
    Advance(800);
    EXPECT_EQ(m_scheduler->Poll(), 1);  // takes a reading at 800
    Advance(150);
    m_scheduler->Schedule(-500, "late", &late, nullptr, nullptr, 0, 0);  // due at 450, before that reading
    // The reading is now 950. The late entry is due at 950 - 500 = 450 and counts, while the
    // queued one at 1000 does not.
    EXPECT_EQ(m_scheduler->GetNumberOfDueTasks(), 1);
    Advance(50);
    EXPECT_EQ(m_scheduler->Poll(), 2);
    EXPECT_EQ(late.Executions(), 1);
    EXPECT_EQ(queued.Executions(), 1);  // still due at 1000
}

TEST_F(SchedulerFakeClockTest, TaskObjectAndExecuteFunctionOfOneEntryBothRun) {
    CRecordingTask task;
    SCounters counters;
    // One entry may carry a task object and a plain function together. A single poll must call
    // both, and the abort function must stay silent because the entry was executed.
    m_scheduler->Schedule(0, "both", &task, &CountExecute, &CountAbort, reinterpret_cast<uintptr_t>(&counters), 0);
    m_scheduler->Poll();
    EXPECT_EQ(task.Executions(), 1);
    EXPECT_EQ(counters.executed, 1);
    EXPECT_EQ(counters.aborted, 0);
}

// Removal calls Abort at once but only marks the entries, so GetQueueLength still includes them
// until they are popped. With 4 entries the heap is too small to be compacted.
TEST_F(SchedulerFakeClockTest, RemoveTaskAbortsEveryQueuedRunButLeavesThemQueuedUntilPopped) {
    CRecordingTask task, other;
    for (int i = 0; i < 3; ++i) m_scheduler->Schedule(1000 + i, "t", &task, nullptr, nullptr, i, 0);
    m_scheduler->Schedule(2000, "o", &other, nullptr, nullptr, 0, 0);
    EXPECT_EQ(m_scheduler->RemoveTask(&task, nullptr), 3);
    EXPECT_EQ(task.Aborts(), 3);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 4);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 3);
    EXPECT_FALSE(m_scheduler->FindTask(&task, nullptr));
    EXPECT_TRUE(m_scheduler->FindTask(&other, nullptr));
    // Entries already removed no longer match, so a second removal finds none and cannot abort a
    // run twice.
    EXPECT_EQ(m_scheduler->RemoveTask(&task, nullptr), 0);
    Advance(5000);
    EXPECT_EQ(m_scheduler->Poll(), 2);  // pops the removed ones, runs the other
    EXPECT_EQ(task.Executions(), 0);
    EXPECT_EQ(other.Executions(), 1);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 0);
}

TEST_F(SchedulerFakeClockTest, RemoveTaskMatchesByExecuteFunctionWithoutTaskObject) {
    SCounters counters;
    const auto ctx = reinterpret_cast<uintptr_t>(&counters);
    // The two entries differ in context2, yet RemoveTask takes both, because it compares the task
    // object and the function but not the contexts.
    m_scheduler->Schedule(10, "a", nullptr, &CountExecute, &CountAbort, ctx, 0);
    m_scheduler->Schedule(10, "b", nullptr, &CountExecute, &CountAbort, ctx, 1);
    m_scheduler->Schedule(10, "c", nullptr, &OtherExecute, nullptr, 0, 0);
    EXPECT_EQ(m_scheduler->RemoveTask(nullptr, &CountExecute), 2);
    EXPECT_EQ(counters.aborted, 2);
    EXPECT_TRUE(m_scheduler->FindTask(nullptr, &OtherExecute));
    // The entry "c" is still queued with a null task object. Two null arguments must not be read
    // as a match for it, nor as a wildcard.
    EXPECT_EQ(m_scheduler->RemoveTask(nullptr, nullptr), 0);  // matches nothing
}

TEST_F(SchedulerFakeClockTest, CompactionWaitsUntilRemovedEntriesOutnumberHalfOfTenOrMore) {
    CRecordingTask removed[6];
    CRecordingTask kept;
    for (int i = 0; i < 6; ++i) m_scheduler->Schedule(1000, "r", &removed[i], nullptr, nullptr, 0, 0);
    for (int i = 0; i < 4; ++i) m_scheduler->Schedule(1000, "k", &kept, nullptr, nullptr, i, 0);
    // Removing one entry at a time stops exactly at the boundary: 5 of 10 are marked, and
    // compaction needs the marked ones to be more than half.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m_scheduler->RemoveTask(&removed[i], nullptr), 1);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 10);  // 10 is not fewer than twice 5
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 5);
    // The sixth removal tips the balance: 10 is fewer than twice 6, so the marked entries are
    // dropped at once and the 4 kept ones remain.
    EXPECT_EQ(m_scheduler->RemoveTask(&removed[5], nullptr), 1);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 4);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 0);
    Advance(1000);
    m_scheduler->Poll();
    EXPECT_EQ(kept.Executions(), 4);
}

TEST_F(SchedulerFakeClockTest, SmallHeapIsNeverCompacted) {
    CRecordingTask task;
    for (int i = 0; i < 9; ++i) m_scheduler->Schedule(1000, "t", &task, nullptr, nullptr, i, 0);
    // All 9 entries are marked, far more than half, but a heap of fewer than ten is left as it is.
    // The marked entries stay until they are popped.
    EXPECT_EQ(m_scheduler->RemoveTask(&task, nullptr), 9);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 9);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 9);
}

TEST_F(SchedulerFakeClockTest, RemoveTaskWithContextsRemovesOneMatchingRunAndCompacts) {
    CRecordingTask task;
    // Gives six entries with contexts (0, 7) and six with (1, 7), so a context pair selects half
    // of the queue.
    for (int i = 0; i < 12; ++i) m_scheduler->Schedule(1000, "t", &task, nullptr, nullptr, i % 2, 7);
    // Both contexts have to match. The pair (1, 8) shares only its first value with queued
    // entries, and (2, 7) only its second.
    EXPECT_FALSE(m_scheduler->RemoveTaskWithContexts(&task, nullptr, 1, 8));
    EXPECT_FALSE(m_scheduler->FindTaskWithContexts(&task, nullptr, 2, 7));
    EXPECT_TRUE(m_scheduler->FindTaskWithContexts(&task, nullptr, 1, 7));
    // A call removes a single run even when several are identical, so six calls are needed and the
    // seventh finds nothing.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(m_scheduler->RemoveTaskWithContexts(&task, nullptr, 1, 7));
    EXPECT_FALSE(m_scheduler->RemoveTaskWithContexts(&task, nullptr, 1, 7));
    EXPECT_FALSE(m_scheduler->FindTaskWithContexts(&task, nullptr, 1, 7));
    EXPECT_EQ(task.Aborts(), 6);
    for (const auto& call : task.Calls()) EXPECT_EQ(call.context1, 1u);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 12);  // 6 of 12 removed: not fewer than twice 6
    // The seventh removal makes 12 fewer than twice 7, so compaction leaves 12 - 7 = 5 entries.
    EXPECT_TRUE(m_scheduler->RemoveTaskWithContexts(&task, nullptr, 0, 7));
    EXPECT_EQ(m_scheduler->GetQueueLength(), 5);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 0);
    EXPECT_EQ(m_scheduler->AbortAll(), 5);
}

// An entry has left the queue by the time it executes. A task that removes itself from inside its
// run therefore reaches only the runs still waiting, here 2 of 3, and the current run is not
// aborted.
TEST_F(SchedulerFakeClockTest, TaskRemovingItselfRemovesOnlyItsOtherRuns) {
    CRecordingTask task;
    int removedInside = -1;
    task.m_onExecute = [&](IScheduler* pScheduler, uintptr_t, uintptr_t, bool*) {
        // The guard lets only the first run do the removal, so a later run could not overwrite the
        // count being checked.
        if (removedInside < 0) removedInside = pScheduler->RemoveTask(&task, nullptr);
    };
    m_scheduler->Schedule(0, "self", &task, nullptr, nullptr, 0, 0);
    m_scheduler->Schedule(10, "self", &task, nullptr, nullptr, 1, 0);
    m_scheduler->Schedule(20, "self", &task, nullptr, nullptr, 2, 0);
    m_scheduler->Poll();
    EXPECT_EQ(removedInside, 2);
    EXPECT_EQ(task.Executions(), 1);
    EXPECT_EQ(task.Aborts(), 2);
    Advance(100);
    // Both remaining due times have passed, but those entries were removed. They are popped
    // without running, so the poll reports 1.
    EXPECT_EQ(m_scheduler->Poll(), 1);
    EXPECT_EQ(task.Executions(), 1);
}

// Callbacks may call back into the scheduler, as the parent does here with Schedule. The lock has
// to be free during execute and abort calls, and each callback samples its state.
TEST_F(SchedulerFakeClockTest, TasksAndAbortsRunWithTheLockReleased) {
    CTestScheduler* scheduler = m_scheduler.Get();
    CRecordingTask task;
    std::vector<bool> lockedDuringCalls;
    task.m_onExecute = [&](IScheduler* pScheduler, uintptr_t context1, uintptr_t, bool*) {
        lockedDuringCalls.push_back(scheduler->GetMutex().IsLocked());
        // Only the run with context 0 schedules a child, and the child gets context 1. If children
        // scheduled children, each due at once, a single poll would never finish.
        if (context1 == 0) pScheduler->Schedule(0, "child", &task, nullptr, nullptr, 1, 0);
    };
    struct SAbortCheck {
        CTestScheduler* scheduler;
        // Starts as true so that the final check also fails if the abort function is never called.
        bool bLocked = true;
    } check{scheduler};
    // Captures nothing, so that it converts to a plain function pointer. Its state comes in
    // through context1 instead.
    auto abortCheck = [](IScheduler*, uintptr_t context1, uintptr_t) {
        auto* c = reinterpret_cast<SAbortCheck*>(context1);
        c->bLocked = c->scheduler->GetMutex().IsLocked();
    };
    m_scheduler->Schedule(0, "parent", &task, nullptr, nullptr, 0, 0);
    m_scheduler->Poll();  // the child is due at once and runs in the same poll
    ASSERT_EQ(lockedDuringCalls.size(), 2u);
    EXPECT_FALSE(lockedDuringCalls[0]);
    EXPECT_FALSE(lockedDuringCalls[1]);

    // The same through Wait, which runs the due tasks before it waits.
    lockedDuringCalls.clear();
    m_scheduler->Schedule(0, "parent", &task, nullptr, nullptr, 0, 0);
    CManualResetEvent event;
    m_scheduler->Wait(&event, 0);
    ASSERT_EQ(lockedDuringCalls.size(), 2u);
    EXPECT_FALSE(lockedDuringCalls[0]);
    EXPECT_FALSE(lockedDuringCalls[1]);

    m_scheduler->Schedule(10, "abort", nullptr, &OtherExecute, abortCheck, reinterpret_cast<uintptr_t>(&check), 0);
    EXPECT_EQ(m_scheduler->RemoveTask(nullptr, &OtherExecute), 1);
    EXPECT_FALSE(check.bLocked);
}

TEST_F(SchedulerFakeClockTest, PollReturnsAtOnceWhileAnotherThreadHoldsTheScheduler) {
    CRecordingTask task;
    m_scheduler->Schedule(0, "t", &task, nullptr, nullptr, 0, 0);
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        CMutualExclusionLock lock(m_scheduler->GetMutex());
        held = true;
        // The loop gives up after about 5 seconds. If Poll blocked on the lock, it would then get
        // through and run the task, and the test would fail instead of hanging.
        for (int i = 0; i < 5000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 0; i < 5000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(held);
    EXPECT_EQ(m_scheduler->Poll(), 1);
    EXPECT_EQ(task.Executions(), 0);
    release = true;
    holder.join();
    // The skipped poll lost nothing: the entry is still queued and runs once the lock is free.
    EXPECT_EQ(m_scheduler->Poll(), 2);
    EXPECT_EQ(task.Executions(), 1);
}

TEST_F(SchedulerFakeClockTest, GetTimeToNextTaskRunsDueTasksAndGivesTheWaitForTheNext) {
    int64_t us = 12345;
    // With an empty queue the call returns false and leaves the output alone, so a caller must
    // check the result before using the value.
    EXPECT_FALSE(m_scheduler->GetTimeToNextTask(&us));
    EXPECT_EQ(us, 12345);  // unchanged
    CRecordingTask due, next;
    m_scheduler->Schedule(2'000'000, "next", &next, nullptr, nullptr, 0, 0);
    m_scheduler->Schedule(0, "due", &due, nullptr, nullptr, 0, 0);
    Advance(1);
    ASSERT_TRUE(m_scheduler->GetTimeToNextTask(&us));
    // The reading is 1, so 2,000,000 - 1 remains. The entry that was already due was run by the
    // call itself.
    EXPECT_EQ(us, 1'999'999);
    EXPECT_EQ(due.Executions(), 1);
    EXPECT_EQ(next.Executions(), 0);
    // A removed head is skipped.
    m_scheduler->Schedule(10, "removed", &due, nullptr, nullptr, 0, 0);
    // This entry would be due at 11, ahead of "next". Being removed, it is popped instead of
    // setting the wait, which leaves a queue length of 1.
    m_scheduler->RemoveTask(&due, nullptr);
    ASSERT_TRUE(m_scheduler->GetTimeToNextTask(&us));
    EXPECT_EQ(us, 1'999'999);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 1);
    EXPECT_EQ(m_scheduler->AbortAll(), 1);
}

// The next-run hook hears of every run that becomes the next one due, and of no other; a cleared hook
// hears nothing.
TEST_F(SchedulerFakeClockTest, NextRunHookIsCalledOnlyWhenAScheduledRunBecomesTheNextDue) {
    int32_t calls = 0;
    const auto hook = [](void* context) { ++*static_cast<int32_t*>(context); };
    m_scheduler->SetNextRunHook(hook, &calls);
    CRecordingTask task;
    m_scheduler->Schedule(100'000, "first", &task, nullptr, nullptr, 0, 0);
    EXPECT_EQ(calls, 1);  // the only run
    m_scheduler->Schedule(200'000, "later", &task, nullptr, nullptr, 0, 0);
    EXPECT_EQ(calls, 1);  // behind the first
    // Due at 50,000, ahead of the first at 100,000, so the next due time moves forward and the
    // hook is called again.
    m_scheduler->Schedule(50'000, "sooner", &task, nullptr, nullptr, 0, 0);
    EXPECT_EQ(calls, 2);
    m_scheduler->SetNextRunHook(nullptr, nullptr);
    // A delay of 0 makes this the next run due, which would have called the hook had it still been
    // set.
    m_scheduler->Schedule(0, "now", &task, nullptr, nullptr, 0, 0);
    EXPECT_EQ(calls, 2);
    m_scheduler->AbortAll();  // while the task lives
}

TEST_F(SchedulerFakeClockTest, GetNumberOfDueTasksCountsValidDueEntries) {
    CRecordingTask a, b;
    m_scheduler->Schedule(0, "a", &a, nullptr, nullptr, 0, 0);
    m_scheduler->Schedule(-5, "a", &a, nullptr, nullptr, 1, 0);
    m_scheduler->Schedule(0, "b", &b, nullptr, nullptr, 0, 0);
    m_scheduler->Schedule(100, "b", &b, nullptr, nullptr, 1, 0);
    // Due entries are those with delays 0, -5 and 0; the one at 100 is left out. Counting does not
    // run or pop them, so it can be repeated.
    EXPECT_EQ(m_scheduler->GetNumberOfDueTasks(), 3);
    m_scheduler->RemoveTask(&a, nullptr);
    EXPECT_EQ(m_scheduler->GetNumberOfDueTasks(), 1);
    Advance(100);
    EXPECT_EQ(m_scheduler->GetNumberOfDueTasks(), 2);
    EXPECT_EQ(m_scheduler->AbortAll(), 2);
}

TEST_F(SchedulerFakeClockTest, AbortAllAbortsEachValidRunOnceAndEmptiesTheQueue) {
    CRecordingTask task;
    SCounters counters;
    for (int i = 0; i < 4; ++i) m_scheduler->Schedule(100 * i, "t", &task, nullptr, nullptr, i, 0);
    m_scheduler->Schedule(5, "f", nullptr, &CountExecute, &CountAbort, reinterpret_cast<uintptr_t>(&counters), 0);
    // Leaves three task entries and one function entry. AbortAll must return 4 and skip the
    // removed one, so the task ends with 1 + 3 = 4 aborts.
    m_scheduler->RemoveTaskWithContexts(&task, nullptr, 2, 0);
    EXPECT_EQ(task.Aborts(), 1);
    EXPECT_EQ(m_scheduler->AbortAll(), 4);
    EXPECT_EQ(task.Aborts(), 4);
    EXPECT_EQ(counters.aborted, 1);
    EXPECT_EQ(m_scheduler->GetQueueLength(), 0);
    EXPECT_EQ(m_scheduler->GetNumInvalidItems(), 0);
    EXPECT_EQ(task.Executions(), 0);
}

TEST_F(SchedulerFakeClockTest, DestroyingTheSchedulerAbortsQueuedRuns) {
    SCounters counters;
    m_scheduler->Schedule(1000, "f", nullptr, &CountExecute, &CountAbort, reinterpret_cast<uintptr_t>(&counters), 0);
    // This entry has no abort function, so it is discarded without a call and the count stays at
    // 1.
    m_scheduler->Schedule(2000, "f", nullptr, &CountExecute, nullptr, reinterpret_cast<uintptr_t>(&counters), 0);
    m_scheduler = nullptr;
    EXPECT_EQ(counters.aborted, 1);
    EXPECT_EQ(counters.executed, 0);
}

TEST_F(SchedulerFakeClockTest, TimeToNextTaskIsInMicrosecondsAtAnotherClockFrequency) {
    InitializeClock(10'000'000, &FakeTicks);  // 10 ticks per microsecond
    CRecordingTask task;  // outlives the scheduler, which aborts its queued runs
    // A new scheduler is made after the clock changes, in place of the fixture's one, which was
    // created at the old frequency.
    auto scheduler = MakeScheduler();
    scheduler->Schedule(2000, "t", &task, nullptr, nullptr, 0, 0);
    int64_t us = 0;
    ASSERT_TRUE(scheduler->GetTimeToNextTask(&us));
    EXPECT_EQ(us, 2000);
    // 2000 microseconds are 20,000 ticks at this frequency. After 19,999 ticks nothing may run;
    // one more tick makes the task due.
    Advance(19'999);  // ticks
    EXPECT_EQ(scheduler->Poll(), 1);
    Advance(1);
    EXPECT_EQ(scheduler->Poll(), 2);
}

TEST_F(SchedulerFakeClockTest, DumpQueueListsValidEntriesWithTheirDelayTexts) {
    CRecordingTask task;
    m_scheduler->Schedule(1'500'000, "alpha", &task, nullptr, nullptr, 0, 0);
    m_scheduler->Schedule(125'000'000, "beta", &task, nullptr, nullptr, 0, 0);
    m_scheduler->Schedule(200'000'000, "removed", &task, nullptr, nullptr, 9, 0);
    m_scheduler->Schedule(7'200'000'000, "gamma", &task, nullptr, nullptr, 0, 0);
    m_scheduler->RemoveTaskWithContexts(&task, nullptr, 9, 0);
    Advance(250);
    // Time is the reading since the scheduler was made, and rt is the due time on that same scale.
    // The texts give the delay as scheduled, so advancing by 250 does not shorten them. The
    // removed entry is counted in the header and its number 3 is skipped in the list.
    const std::string header = "Job Entries Heap Time=250 Removed=1\r\n";
    const std::string lines[] = {
        "[1] alpha: 1.500 seconds [rt=1500000]\r\n",
        "[2] beta: 2 minutes and 5 seconds [rt=125000000]\r\n",
        "[4] gamma: 2 hours [rt=7200000000]\r\n",
    };
    char buffer[512];
    int32_t n = m_scheduler->DumpQueue(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), header + lines[0] + lines[1] + lines[2]);
    // A line that does not fit whole ends the dump.
    const int32_t room = static_cast<int32_t>(header.size() + lines[0].size() + lines[1].size() - 1);
    n = m_scheduler->DumpQueue(buffer, room);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), header + lines[0]);
    // If even the header does not fit, nothing is written and the length is 0.
    EXPECT_EQ(m_scheduler->DumpQueue(buffer, static_cast<int32_t>(header.size()) - 1), 0);
    EXPECT_EQ(m_scheduler->DumpQueue(buffer, 0), 0);
    m_scheduler->AbortAll();
}

// Owner of member-function tasks.
class COwner {
public:
    COwner() : m_task(this, &COwner::OnRun, &COwner::OnAbort), m_noAbort(this, &COwner::OnRun) {}
    // Asks for another run after the first and second, and not after the third.
    void OnRun(IScheduler*, uintptr_t context1, uintptr_t context2, bool* pbReschedule) {
        m_sum += static_cast<int>(context1 + context2);
        *pbReschedule = ++m_runs < 3;
    }
    void OnAbort(IScheduler*, uintptr_t context1, uintptr_t) { m_aborted += static_cast<int>(context1); }

    CScheduledTaskMethod<COwner> m_task;
    CScheduledTaskMethod<COwner> m_noAbort;
    int m_sum = 0;
    int m_runs = 0;
    int m_aborted = 0;
};

TEST_F(SchedulerFakeClockTest, ScheduledTaskMethodCallsTheOwnersMembers) {
    COwner owner;
    m_scheduler->Schedule(10, "m", &owner.m_task, nullptr, nullptr, 2, 3);
    // The runs happen at 10, 20 and 30, and the last two polls find nothing. Three runs add 2 + 3
    // each, which gives the sum of 15.
    for (int i = 0; i < 5; ++i) {
        Advance(10);
        m_scheduler->Poll();
    }
    EXPECT_EQ(owner.m_runs, 3);
    EXPECT_EQ(owner.m_sum, 15);
    m_scheduler->Schedule(10, "m", &owner.m_task, nullptr, nullptr, 7, 0);
    // Carries the same context 7 as the entry before it. An abort call made for it by mistake
    // would raise m_aborted to 14.
    m_scheduler->Schedule(10, "n", &owner.m_noAbort, nullptr, nullptr, 7, 0);
    EXPECT_EQ(m_scheduler->RemoveTask(&owner.m_task, nullptr), 1);
    EXPECT_EQ(m_scheduler->RemoveTask(&owner.m_noAbort, nullptr), 1);  // no abort member: nothing called
    EXPECT_EQ(owner.m_aborted, 7);
}

// A run less than a millisecond away waits 1 ms, not 0: a zero wait only polls, and the polling loop
// would spin on it until the run is due.
TEST(SchedulerWaitMillisecondsTest, TimeToTheNextRunIsRoundedUpAndCapped) {
    struct Case {
        int64_t llDueInUs;
        uint32_t capMs;
        uint32_t expectedMs;
    };
    // Overdue and exactly due give 0. A partial millisecond counts as a whole one: 1001 gives 2,
    // and 99,001 gives 100. Longer times stop at the cap, even a cap of 0. The last case is over
    // 10^12 ms, more than 32 bits can hold, so it must be capped before it is narrowed.
    const Case cases[] = {
        {-5, 100, 0}, {0, 100, 0}, {1, 100, 1}, {999, 100, 1}, {1000, 100, 1},
        {1001, 100, 2}, {99'001, 100, 100}, {5'000'000, 100, 100}, {5'000'000, 0, 0},
        {int64_t(1) << 50, 0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expectedMs, WaitMillisecondsUntilDue(c.llDueInUs, c.capMs)) << c.llDueInUs << " us, cap " << c.capMs;
}

// On the fake clock the run never becomes due: the wait is the rounded-up millisecond of real time.
TEST_F(SchedulerFakeClockTest, WaitForARunLessThanAMillisecondAwayIsNotZero) {
    SCounters counters;
    m_scheduler->Schedule(300, "soon", nullptr, &CountExecute, nullptr, reinterpret_cast<uintptr_t>(&counters), 0);
    CManualResetEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_scheduler->Wait(&event, 50));
    // 300 microseconds round up to 1 ms, so at least 1000 must pass. The steady clock is used
    // because the fake clock stands still during the wait.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count(),
              1000);
    EXPECT_EQ(0, counters.executed.load());
    m_scheduler->AbortAll();
}

// Wait and cross-thread behaviour run on the real clock.

TEST(SchedulerWaitTest, WaitEndsWhenTheNextTaskIsDueWithoutRunningIt) {
    CRecordingTask task;  // outlives the scheduler, which aborts its queued runs
    auto scheduler = MakeScheduler();
    // Read before the task is scheduled: a thread held up between the two would otherwise start the
    // count late and see the task due sooner than 20 ms after it.
    const auto start = std::chrono::steady_clock::now();
    scheduler->Schedule(20'000, "soon", &task, nullptr, nullptr, 0, 0);
    CManualResetEvent event;
    EXPECT_FALSE(scheduler->Wait(&event, 5000));
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // One millisecond of slack below the 20 ms delay; the cast also drops any fraction.
    EXPECT_GE(elapsedMs, 19);
    EXPECT_LT(elapsedMs, 4000);  // the task's time, not the 5 s timeout
    // Wait runs due tasks before it starts waiting. A task that falls due during the wait only
    // ends it, and is left for the next call.
    EXPECT_EQ(task.Executions(), 0);
    EXPECT_FALSE(event.IsSignalled());
}

TEST(SchedulerWaitTest, ScheduleOfASoonerTaskWakesTheWaiter) {
    CRecordingTask task;  // outlives the scheduler, which aborts its queued runs
    auto scheduler = MakeScheduler();
    scheduler->Schedule(60'000'000, "far", &task, nullptr, nullptr, 0, 0);
    CManualResetEvent event;
    std::atomic<bool> bResult{false};
    std::atomic<bool> bDone{false};
    std::thread waiter([&] {
        // The 30 s timeout is far longer than the scheduling loop is meant to take, about 6 s, so
        // a true result has to come from the wake-up.
        bResult = scheduler->Wait(&event, 30'000);
        bDone = true;
    });
    // Until the waiter has stored its event, a Schedule cannot wake it; keep scheduling tasks, each due
    // sooner than the last (10 ms steps, 2 ms apart).
    for (int i = 0; i < 3000 && !bDone; ++i) {
        // Even the last step is due 50,000,000 - 2999 * 10,000 = 20,010,000 microseconds ahead. No
        // task falls due while the loop runs, so the waiter cannot return for that reason.
        scheduler->Schedule(50'000'000 - i * 10'000, "sooner", &task, nullptr, nullptr, 1, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waiter.join();
    EXPECT_TRUE(bDone);
    EXPECT_TRUE(bResult);
    EXPECT_FALSE(event.IsSignalled());  // reset before Wait returned
}

TEST(SchedulerWaitTest, WaitWithoutTasksUsesTheTimeout) {
    auto scheduler = MakeScheduler();
    CManualResetEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(scheduler->Wait(&event, 30));
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              29);
    // A null event is accepted with a zero timeout.
    EXPECT_FALSE(scheduler->Wait(nullptr, 0));
}

// Many threads schedule, remove and find tasks while polling threads run them. Every queued run ends
// exactly once: executed or aborted.
TEST(SchedulerStressTest, EveryRunEndsExactlyOnceUnderConcurrentUse) {
    auto scheduler = MakeScheduler();
    constexpr int kProducers = 4;
    constexpr int kRunsPerProducer = 3000;
    std::atomic<int> executed{0}, aborted{0}, rescheduled{0};
    // The functions handed to the scheduler capture nothing, so they reach the shared counters
    // through this struct, whose address travels as context1. AbortAll empties the queue before
    // the struct goes out of scope.
    struct SContext {
        std::atomic<int>* executed;
        std::atomic<int>* aborted;
        std::atomic<int>* rescheduled;
    } ctx{&executed, &aborted, &rescheduled};
    auto exec = [](IScheduler*, uintptr_t c1, uintptr_t c2, bool* pbReschedule) {
        auto* c = reinterpret_cast<SContext*>(c1);
        (*c->executed)++;
        // The counter goes up for each run whose id is a multiple of 97, but only the first 50 of
        // those are queued again. It can therefore pass 50, which is why the total below clamps
        // it.
        if (c2 % 97 == 0 && (*c->rescheduled)++ < 50) *pbReschedule = true;
    };
    auto abort = [](IScheduler*, uintptr_t c1, uintptr_t) { (*reinterpret_cast<SContext*>(c1)->aborted)++; };
    const auto ctxWord = reinterpret_cast<uintptr_t>(&ctx);

    std::atomic<bool> stop{false};
    std::vector<std::thread> pollers;
    for (int p = 0; p < 2; ++p) {
        // One thread polls without pause and the other waits up to 1 ms at a time, so both ways of
        // running tasks compete for the same queue. p is captured by value because the loop goes
        // on changing it.
        pollers.emplace_back([&, p] {
            CManualResetEvent event;
            for (int i = 0; i < 200000 && !stop; ++i) {
                if (p == 0) {
                    scheduler->Poll();
                } else {
                    scheduler->Wait(&event, 1);
                }
            }
        });
    }
    std::vector<std::thread> producers;
    std::atomic<int> removedByProducers{0};
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kRunsPerProducer; ++i) {
                // Ids run from 0 to 11,999 without repeats, so the removal below can match only
                // the run this producer has just queued.
                const uintptr_t id = static_cast<uintptr_t>(t * kRunsPerProducer + i);
                scheduler->Schedule(i % 7 * 100, "stress", nullptr, exec, abort, ctxWord, id);
                // The removal races with the pollers. It succeeds only if the run is still queued,
                // which means it was aborted; otherwise a poller has taken it and it counts as
                // executed.
                if (i % 3 == 0 && scheduler->RemoveTaskWithContexts(nullptr, exec, ctxWord, id)) removedByProducers++;
                if (i % 500 == 0) {
                    scheduler->FindTask(nullptr, exec);
                    scheduler->GetNumberOfDueTasks();
                    scheduler->GetQueueLength();
                }
            }
        });
    }
    for (auto& t : producers) t.join();
    // Let the pollers drain what is left (bounded), then stop them.
    for (int i = 0; i < 5000 && scheduler->GetQueueLength() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    // The pollers must be finished before AbortAll. A run still in progress could otherwise change
    // the counters or queue itself again after the queue was emptied.
    for (auto& t : pollers) t.join();
    const int leftover = scheduler->AbortAll();
    // 4 * 3000 = 12,000 scheduled runs, plus one extra ending for each run that was queued again.
    const int total = kProducers * kRunsPerProducer + std::min(rescheduled.load(), 50);
    // Aborts have two sources: the producers' successful removals and the final AbortAll. A
    // difference would mean a run was aborted twice or dropped without a call.
    EXPECT_EQ(aborted.load(), removedByProducers.load() + leftover);
    EXPECT_EQ(executed.load() + aborted.load(), total);
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
}

}  // namespace
