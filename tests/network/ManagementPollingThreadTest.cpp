#include "network/ManagementPollingThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "doubles/TestSocketHandler.h"
#include "foundation/Scheduler.h"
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
    RecordingListener listener(ISocketTrafficListener::kWaitNothingToWait);
    m_thread->SetSocketTrafficListener(&listener);
    TaskProbe probe;
    m_owner->GetScheduler()->Schedule(30'000, "probe", nullptr, &RecordRun, nullptr, reinterpret_cast<uintptr_t>(&probe), 0);
    ASSERT_TRUE(m_thread->Start(CManagementPollingThread::kThreadName, 0));
    ASSERT_TRUE(Eventually([&] { return probe.runs.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return listener.Timeouts().size() >= 3; }));
    const std::vector<uint32_t> timeouts = listener.Timeouts();
    // While the task is queued, no wait is longer than its delay; after it ran, waits are 100 ms.
    EXPECT_LE(timeouts.front(), 30u);
    EXPECT_EQ(CManagementPollingThread::kMaxWaitMs, timeouts.back());
    // The listener's idle time counts with the loop's own.
    EXPECT_GE(m_thread->GetAndResetIdleTime(), 1000);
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
