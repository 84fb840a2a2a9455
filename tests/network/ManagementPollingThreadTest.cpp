#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "doubles/TestSocketHandler.h"
#include "foundation/Scheduler.h"
#include "network/ManagementPollingThread.h"
#include "network/SocketTrafficListener.h"
#include "platform/Thread.h"

namespace {

// The owner: holds the scheduler the loops drive.
class TestPollingContext : public IPollingContext {
public:
    TestPollingContext() : m_scheduler(MakeSticky<CScheduler>()) {}
    IScheduler* GetScheduler() override { return m_scheduler.Get(); }

private:
    CStickyPtr<CScheduler> m_scheduler;
};

// A listener that records the time limits it was given and answers with a fixed result.
class RecordingListener : public ISocketTrafficListener {
public:
    explicit RecordingListener(int32_t result) : m_result(result) {}
    int32_t Wait(uint32_t timeoutMs) override {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_timeouts.push_back(timeoutMs);
        }
        if (m_result == kWaitTimedOut) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return m_result;
    }
    int64_t GetAndResetIdleTime() override { return 1000; }
    void AddHandler(ISocketTrafficHandler*) override {}
    void RemoveHandler(ISocketTrafficHandler*) override {}
    std::vector<uint32_t> Timeouts() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_timeouts;
    }

private:
    int32_t m_result;
    std::mutex m_mutex;
    std::vector<uint32_t> m_timeouts;
};

// Waits (bounded) until `condition` holds.
template <class Condition>
bool Eventually(Condition condition, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct TaskProbe {
    std::atomic<int> runs{0};
    std::atomic<uint32_t> threadId{0};
};

void RecordRun(IScheduler*, uintptr_t context, uintptr_t, bool*) {
    auto* probe = reinterpret_cast<TaskProbe*>(context);
    probe->threadId = platform::CurrentThreadId();
    ++probe->runs;
}

class ManagementPollingThreadTest : public ::testing::Test {
protected:
    ManagementPollingThreadTest() : m_owner(MakeSticky<TestPollingContext>()), m_thread(MakeSticky<CManagementPollingThread>()) {
        m_thread->SetContext(m_owner.Get());
    }
    ~ManagementPollingThreadTest() override {
        m_thread->Stop();
        EXPECT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }));
        EXPECT_TRUE(m_thread->WaitForExit(5000));
    }

    CStickyPtr<TestPollingContext> m_owner;
    CStickyPtr<CManagementPollingThread> m_thread;
};

TEST_F(ManagementPollingThreadTest, IdleLoopWaitsOnItsEventAndStopEndsItAtOnce) {
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    ASSERT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 1; }));
    // With nothing queued and no listener, the time goes into the event waits.
    EXPECT_TRUE(Eventually([&] { return m_thread->GetAndResetIdleTime() > 0; }));
    m_thread->Stop();
    // Stop sets the event: the loop leaves its wait without using up its 100 ms (bounded check only).
    EXPECT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }, 2000));
    EXPECT_TRUE(m_thread->WaitForExit(2000));
}

TEST_F(ManagementPollingThreadTest, DueTasksRunOnThePollingThread) {
    TaskProbe probe;
    m_owner->GetScheduler()->Schedule(20'000, "probe", nullptr, &RecordRun, nullptr, reinterpret_cast<uintptr_t>(&probe), 0);
    uint32_t threadId = 0;
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0, &threadId));
    ASSERT_TRUE(Eventually([&] { return probe.runs.load() == 1; }));
    EXPECT_EQ(threadId, probe.threadId.load());
}

TEST_F(ManagementPollingThreadTest, WaitTimeIsShortenedToTheNextTask) {
    TaskProbe probe;
    // Records which waits began while the task was still queued (a loop that starts late on a loaded
    // machine may find it due at its first pass already).
    struct Listener : RecordingListener {
        explicit Listener(TaskProbe* pProbe) : RecordingListener(kWaitNothingToWait), m_pProbe(pProbe) {}
        int32_t Wait(uint32_t timeoutMs) override {
            if (m_pProbe->runs.load() == 0) maxBeforeRun = std::max(maxBeforeRun.load(), timeoutMs);
            return RecordingListener::Wait(timeoutMs);
        }
        TaskProbe* m_pProbe;
        std::atomic<uint32_t> maxBeforeRun{0};
    } listener(&probe);
    m_thread->SetSocketTrafficListener(&listener);
    m_owner->GetScheduler()->Schedule(30'000, "probe", nullptr, &RecordRun, nullptr, reinterpret_cast<uintptr_t>(&probe), 0);
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    ASSERT_TRUE(Eventually([&] { return probe.runs.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return listener.Timeouts().size() >= 3; }));
    const std::vector<uint32_t> timeouts = listener.Timeouts();
    // While the task is queued, no wait is longer than its delay; after it ran, waits are 100 ms.
    EXPECT_LE(listener.maxBeforeRun.load(), 30u);
    EXPECT_EQ(CManagementPollingThread::kMaxWaitMs, timeouts.back());
    // The listener's idle time counts with the loop's own.
    EXPECT_GE(m_thread->GetAndResetIdleTime(), 1000);
    m_thread->Stop();  // before the listener goes: a running loop may call it at its next pass
    EXPECT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }));
}

TEST_F(ManagementPollingThreadTest, TaskDueWithinAMillisecondWaitsOneMillisecondNotZero) {
    RecordingListener listener(ISocketTrafficListener::kWaitTimedOut);
    m_thread->SetSocketTrafficListener(&listener);
    // A task that reschedules itself every 100 µs keeps the next run less than 1 ms away: the wait is
    // rounded up to 1 ms (a zero wait would only poll the sockets and spin until the task is due).
    struct Repeating {
        static void Run(IScheduler*, uintptr_t context, uintptr_t, bool* reschedule) {
            ++reinterpret_cast<TaskProbe*>(context)->runs;
            *reschedule = true;
        }
    };
    TaskProbe probe;
    m_owner->GetScheduler()->Schedule(100, "repeat", nullptr, &Repeating::Run, nullptr, reinterpret_cast<uintptr_t>(&probe), 0);
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    ASSERT_TRUE(Eventually([&] { return listener.Timeouts().size() >= 5; }));
    m_thread->Stop();
    ASSERT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }));
    for (uint32_t timeout : listener.Timeouts()) EXPECT_EQ(1u, timeout);
    EXPECT_GT(probe.runs.load(), 0);
    m_owner->GetScheduler()->AbortAll();
}

TEST_F(ManagementPollingThreadTest, SeveralLoopsServeSocketsAndRunTasksUntilStopped) {
    CSocketTrafficListener listener;
    m_thread->SetSocketTrafficListener(&listener);
    constexpr int kSockets = 6;
    std::vector<CStickyPtr<TestSocketHandler>> handlers;
    std::vector<uint16_t> ports(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        handlers.push_back(MakeSticky<TestSocketHandler>("S" + std::to_string(i), OpenLoopbackDatagramSocket(&ports[i]),
                                                         nullptr, ISocketTrafficHandler::kWantInput));
        listener.AddHandler(handlers.back().Get());
    }
    for (int t = 0; t < 3; ++t) ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    ASSERT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 3; }));

    TaskProbe probe;
    m_owner->GetScheduler()->Schedule(5'000, "probe", nullptr, &RecordRun, nullptr, reinterpret_cast<uintptr_t>(&probe), 0);
    platform::UniqueSocket sender(OpenLoopbackDatagramSocket(nullptr));
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < kSockets; ++i) ASSERT_TRUE(SendLoopbackDatagram(sender.Get(), ports[i], 10));
    }
    EXPECT_TRUE(Eventually([&] {
        for (auto& handler : handlers) {
            if (handler->m_bytesRead.load() != 200) return false;
        }
        return true;
    }));
    EXPECT_TRUE(Eventually([&] { return probe.runs.load() == 1; }));
    for (auto& handler : handlers) EXPECT_FALSE(handler->m_overlapped.load()) << handler->Name();

    m_thread->Stop();
    // Loops blocked in the listener leave after its wait: at most 100 ms (bounded check only).
    EXPECT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }, 3000));
    for (auto& handler : handlers) listener.RemoveHandler(handler.Get());
}

// Quiet passes lengthen the waits from 100 ms to the idle limit; a served socket brings them back.
TEST_F(ManagementPollingThreadTest, QuietLoopWaitsUpToTheIdleLimitUntilASocketIsServed) {
    struct Listener : RecordingListener {
        Listener() : RecordingListener(kWaitTimedOut) {}
        int32_t Wait(uint32_t timeoutMs) override {
            RecordingListener::Wait(timeoutMs);
            if (!bServe.exchange(false)) return kWaitTimedOut;
            servedAt = Timeouts().size() - 1;  // this wait's entry
            return kWaitHandled;
        }
        std::atomic<bool> bServe{false};
        std::atomic<size_t> servedAt{0};  // 0: none served yet (the first waits never serve)
    } listener;
    m_thread->SetSocketTrafficListener(&listener);
    m_thread->SetIdleMaxWait(60'000);
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    constexpr size_t kQuiet = CManagementPollingThread::kQuietPassesBeforeIdle;
    ASSERT_TRUE(Eventually([&] { return listener.Timeouts().size() >= kQuiet + 2; }));
    listener.bServe = true;
    // The loop's passes come every millisecond here: the waits after the serving one are found by its
    // place, not by when this thread looks.
    ASSERT_TRUE(Eventually([&] {
        const size_t at = listener.servedAt.load();
        return at != 0 && listener.Timeouts().size() >= at + 3;
    }));
    const std::vector<uint32_t> timeouts = listener.Timeouts();
    const size_t served = listener.servedAt.load();
    for (size_t i = 0; i < kQuiet; ++i) EXPECT_EQ(CManagementPollingThread::kMaxWaitMs, timeouts[i]) << i;
    EXPECT_EQ(60'000u, timeouts[kQuiet]);
    // The wait that served was an idle one; the next ones are 100 ms again.
    EXPECT_EQ(60'000u, timeouts[served]);
    EXPECT_EQ(CManagementPollingThread::kMaxWaitMs, timeouts[served + 1]);
    EXPECT_EQ(CManagementPollingThread::kMaxWaitMs, timeouts[served + 2]);
    m_thread->Stop();  // before the listener goes
    EXPECT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }, 10'000));
}

// An idle loop blocked in a long wait on the sockets is woken by a run scheduled from another thread
// and by Stop. The idle limit is a minute: the bounded checks (10 s) pass only through the wakes.
TEST_F(ManagementPollingThreadTest, IdleWaitIsWokenByASoonerRunAndByStop) {
    CSocketTrafficListener listener;
    m_thread->SetSocketTrafficListener(&listener);
    m_thread->SetIdleMaxWait(60'000);
    auto quiet = MakeSticky<TestSocketHandler>("Q", OpenLoopbackDatagramSocket(nullptr), nullptr,
                                               ISocketTrafficHandler::kWantInput);
    listener.AddHandler(quiet.Get());
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    // The quiet passes take about a second; then the waits are a minute long.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * CManagementPollingThread::kQuietPassesBeforeIdle + 200));
    TaskProbe probe;
    m_owner->GetScheduler()->Schedule(0, "probe", nullptr, &RecordRun, nullptr, reinterpret_cast<uintptr_t>(&probe), 0);
    EXPECT_TRUE(Eventually([&] { return probe.runs.load() == 1; }, 10'000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // back in a long wait (or about to be)
    m_thread->Stop();
    EXPECT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }, 10'000));
    listener.RemoveHandler(quiet.Get());
}

// A socket registered from another thread while the listener had nothing to wait for is served
// within the usual 100 ms, not at the end of an idle wait (a minute here; bounded check: 10 s).
TEST_F(ManagementPollingThreadTest, SocketAddedWhileTheListenerHadNothingToWaitForIsServedSoon) {
    CSocketTrafficListener listener;
    m_thread->SetSocketTrafficListener(&listener);
    m_thread->SetIdleMaxWait(60'000);
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    // The quiet passes take about a second; the idle limit applies after them.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(100 * CManagementPollingThread::kQuietPassesBeforeIdle + 200));
    uint16_t port = 0;
    auto handler = MakeSticky<TestSocketHandler>("A", OpenLoopbackDatagramSocket(&port), nullptr,
                                                 ISocketTrafficHandler::kWantInput);
    platform::UniqueSocket sender(OpenLoopbackDatagramSocket(nullptr));
    ASSERT_TRUE(SendLoopbackDatagram(sender.Get(), port, 10));
    listener.AddHandler(handler.Get());
    EXPECT_TRUE(Eventually([&] { return handler->m_bytesRead.load() == 10; }, 10'000));
    m_thread->Stop();
    EXPECT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }, 10'000));
    listener.RemoveHandler(handler.Get());
}

// A listener whose waits fail: each pass then waits on the loop's own event. It keeps nothing of its
// own that a wait touches after recording the call, so it may go while no loop is in it.
class FailingListener : public ISocketTrafficListener {
  public:
    explicit FailingListener(std::atomic<uint32_t>* pLastTimeoutMs) : m_pLastTimeoutMs(pLastTimeoutMs) {}
    int32_t Wait(uint32_t timeoutMs) override {
        m_pLastTimeoutMs->store(timeoutMs);
        return kWaitFailed;
    }
    int64_t GetAndResetIdleTime() override { return 0; }
    void AddHandler(ISocketTrafficHandler*) override {}
    void RemoveHandler(ISocketTrafficHandler*) override {}

private:
    std::atomic<uint32_t>* m_pLastTimeoutMs;
};

// Stop wakes the listener only while a loop is in it: a listener that no loop uses any more (here
// destroyed while the loop waits on its own event, as an owner tearing down may do once the loops
// have left it) is not reached.
TEST_F(ManagementPollingThreadTest, StopDoesNotReachAListenerNoLoopIsIn) {
    std::atomic<uint32_t> lastTimeoutMs{0};
    auto listener = std::make_unique<FailingListener>(&lastTimeoutMs);
    m_thread->SetSocketTrafficListener(listener.get());
    m_thread->SetIdleMaxWait(60'000);
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    // After the quiet passes (about a second) the loop waits a minute on its event, out of the listener.
    ASSERT_TRUE(Eventually(
        [&] { return lastTimeoutMs.load() == 60'000u && m_thread->GetLoopsInListenerSection() == 0; },
        10'000));
    listener.reset();
    m_thread->Stop();
    EXPECT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 0; }, 10'000));
    EXPECT_TRUE(m_thread->WaitForExit(5000));
}

TEST_F(ManagementPollingThreadTest, StopBeforeTheLoopStartsIsNotLost) {
    m_thread->Stop();
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    EXPECT_TRUE(m_thread->WaitForExit(5000));
    EXPECT_EQ(0, m_thread->GetRunningLoops());
}

TEST(ManagementPollingThreadNoOwnerTest, LoopWithoutAnOwnerEndsAtOnce) {
    auto thread = MakeSticky<CManagementPollingThread>();
    ASSERT_TRUE(thread->Start(CManagementPollingThread::kThreadName, 0));
    EXPECT_TRUE(thread->WaitForExit(5000));
}

// A scheduler counted here, owned by its polling context. Once `slowThread` is set, a release on any
// other thread takes a while: the gap between a loop's end and its last reference widens, and a join
// that misses a thread lets that thread drop the polling object after it.
class SlowReleaseScheduler final : public CScheduler {
public:
    int32_t AddRef() override { return ++m_references; }
    int32_t Release() override {
        const uint32_t fastThread = m_fastThread.load();
        if (fastThread != 0 && fastThread != platform::CurrentThreadId()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the injected slowness
        }
        return --m_references;
    }
    void SlowDownAllBut(uint32_t threadId) { m_fastThread = threadId; }
    int32_t References() const { return m_references.load(); }

private:
    std::atomic<int32_t> m_references{0};
    std::atomic<uint32_t> m_fastThread{0};
};

// An owner that records the thread it is destroyed on.
class RecordingOwner : public IPollingContext {
public:
    explicit RecordingOwner(std::atomic<uint32_t>* destroyedOn) : m_destroyedOn(destroyedOn) {}
    ~RecordingOwner() override { m_destroyedOn->store(platform::CurrentThreadId()); }
    IScheduler* GetScheduler() override { return &m_scheduler; }

    SlowReleaseScheduler m_scheduler;

private:
    std::atomic<uint32_t>* m_destroyedOn;
};

TEST(ManagementPollingThreadJoinTest, JoinAfterTwoStartsWaitsUntilEveryThreadDroppedWhatItHeld) {
    std::atomic<uint32_t> ownerDestroyedOn{0};
    auto thread = MakeSticky<CManagementPollingThread>();
    SlowReleaseScheduler* scheduler = nullptr;
    {
        auto owner = MakeSticky<RecordingOwner>(&ownerDestroyedOn);
        scheduler = &owner->m_scheduler;
        thread->SetContext(owner.Get());
    }  // the polling object holds the owner's only reference
    ASSERT_TRUE(thread->Start(CManagementPollingThread::kThreadName, 0));
    ASSERT_TRUE(Eventually([&] { return thread->GetRunningLoops() == 1; }));
    uint32_t lastThreadId = 0;
    ASSERT_TRUE(thread->Start(CManagementPollingThread::kThreadName, 0, &lastThreadId));
    ASSERT_TRUE(Eventually([&] { return thread->GetRunningLoops() == 2; }));
    EXPECT_EQ(2, thread->GetUnfinishedThreads());
    // The first thread is slow to let go; the last one, the one a single handle would join, is not.
    scheduler->SlowDownAllBut(lastThreadId);

    thread->Stop();
    ASSERT_TRUE(thread->WaitForExit(5000));
    // Nothing of either thread is left: no loop, no scheduler reference, no reference to the object.
    EXPECT_EQ(0, thread->GetRunningLoops());
    EXPECT_EQ(0, thread->GetUnfinishedThreads());
    EXPECT_EQ(0, scheduler->References());
    EXPECT_EQ(
        1, static_cast<AutoDeleteThreadObjectImpl<CManagementPollingThread>*>(thread.Get())->GetRefCount());
    EXPECT_EQ(0u, ownerDestroyedOn.load());
    // The last reference goes here, and with it the owner: on this thread, never on a polling thread.
    thread = nullptr;
    EXPECT_EQ(platform::CurrentThreadId(), ownerDestroyedOn.load());
}

TEST_F(ManagementPollingThreadTest, WaitForExitTimesOutWhileALoopRuns) {
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    ASSERT_TRUE(Eventually([&] { return m_thread->GetRunningLoops() == 1; }));
    EXPECT_FALSE(m_thread->WaitForExit(20));
    EXPECT_EQ(1, m_thread->GetUnfinishedThreads());
}

TEST_F(ManagementPollingThreadTest, WaitForExitFromALoopDoesNotWaitForItself) {
    struct Probe {
        CManagementPollingThread* thread = nullptr;
        std::atomic<int> result{-1};  // -1: not run; 0: false; 1: true
    } probe;
    probe.thread = m_thread.Get();
    struct Task {
        static void Run(IScheduler*, uintptr_t context, uintptr_t, bool*) {
            auto* p = reinterpret_cast<Probe*>(context);
            // Bounded so a wait on itself would end; it must answer false without waiting.
            p->result = p->thread->WaitForExit(10'000) ? 1 : 0;
        }
    };
    m_owner->GetScheduler()->Schedule(0, "join", nullptr, &Task::Run, nullptr,
                                      reinterpret_cast<uintptr_t>(&probe), 0);
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    EXPECT_TRUE(Eventually([&] { return probe.result.load() == 0; }, 5000));
    EXPECT_EQ(1, m_thread->GetRunningLoops());
}

}  // namespace
