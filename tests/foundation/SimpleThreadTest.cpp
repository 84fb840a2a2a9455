/*
 * Starts real threads through subclasses of CSimpleThread and compares what Run saw from inside
 * with what the starter gets back from Start, GetThreadID and WaitForExit. Plain fields written in
 * Run are read by a test only after WaitForExit has returned true, so they need no lock; the run
 * counters are atomic because one test polls its counter while threads may still be running. The
 * start record's live count is static and shared by the tests, so a thread left running by one
 * test could disturb the counts of the next.
 */
#include "foundation/SimpleThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>

#include "foundation/ManualResetEvent.h"
#include "foundation/TraceFrame.h"
#include "platform/CrashReport.h"
#include "platform/NativeThread.h"
#include "platform/Thread.h"

namespace {

// Records what the thread saw of itself while Run ran.
class ObservingThread : public CSimpleThread {
public:
    std::atomic<int> runs{0};
    uintptr_t parameterSeen = 0;
    uint32_t idSeen = 0;
    uint32_t idStoredSeen = 0;
    std::string kernelName;
    std::string chain;
    // Both frame pointers are kept for comparison by address only. The text of the chain is taken
    // inside Run, while the frames still exist.
    const CTraceFrame* currentFrame = nullptr;
    const CTraceFrame* outermostSeen = nullptr;
    bool translatorInstalled = false;

protected:
    // Returns twice the parameter, so a test can tell that the value went in and the exit code
    // came out: 21 gives 42.
    uint32_t Run(uintptr_t parameter) override {
        parameterSeen = parameter;
        idSeen = platform::CurrentThreadId();
        idStoredSeen = GetThreadID();
        currentFrame = CTraceFrame::Current();
        outermostSeen = GetOutermostFrame();
        translatorInstalled = platform::GetThreadExceptionTranslator() == &platform::WinExceptionHandler;
        // The name has to be read from inside the thread, because its entry under /proc/self/task
        // goes away when the thread ends.
        std::ifstream comm("/proc/self/task/" + std::to_string(idSeen) + "/comm");
        std::getline(comm, kernelName);
        char buffer[512];
        const int n = CTraceFrame::DumpChain(currentFrame, buffer, sizeof(buffer));
        // A result of zero or less leaves the chain empty, since a negative count cast to size_t
        // would become a huge length.
        chain.assign(buffer, static_cast<size_t>(n > 0 ? n : 0));
        runs.fetch_add(1);
        return static_cast<uint32_t>(parameter * 2);
    }
};

TEST(SimpleThreadTest, NewObjectHoldsNothing) {
    ObservingThread thread;
    EXPECT_EQ(thread.GetLastError(), 0);
    EXPECT_EQ(thread.GetThreadID(), 0u);
    EXPECT_EQ(thread.GetOutermostFrame(), nullptr);
    // A zero timeout makes this a poll: with no thread started there is nothing to wait for, and
    // the answer is false.
    EXPECT_FALSE(thread.WaitForExit(0));
}

TEST(SimpleThreadTest, StartRunsTheThreadFunctionWithItsParameterAndExitCode) {
    ObservingThread thread;
    uint32_t id = 0;
    ASSERT_TRUE(thread.Start("worker", 21, &id));
    uint32_t exitCode = 0;
    ASSERT_TRUE(thread.WaitForExit(INFINITE, &exitCode));
    EXPECT_EQ(exitCode, 42u);
    EXPECT_EQ(thread.runs.load(), 1);
    EXPECT_EQ(thread.parameterSeen, 21u);
    // The id returned by Start is the one the thread stored for itself, and its own kernel id.
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id, thread.idSeen);
    EXPECT_EQ(id, thread.idStoredSeen);
    EXPECT_EQ(id, thread.GetThreadID());
    EXPECT_NE(id, platform::CurrentThreadId());
}

TEST(SimpleThreadTest, ThreadRunsInsideItsEntryFrameWithNameAndId) {
    ObservingThread thread;
    ASSERT_TRUE(thread.Start("QVX Polling", 0));
    ASSERT_TRUE(thread.WaitForExit(INFINITE));
    ASSERT_NE(thread.currentFrame, nullptr);
    // The innermost and outermost frames being the same one means that the entry frame was the
    // only frame on the chain when Run began.
    EXPECT_EQ(thread.currentFrame, thread.outermostSeen);
    EXPECT_EQ(thread.GetOutermostFrame(), thread.outermostSeen);
    const std::string expected = "Win32 Thread Main szThreadName=\"QVX Polling\" dwThreadID=";
    EXPECT_EQ(thread.chain.substr(0, expected.size()), expected) << thread.chain;
    EXPECT_NE(thread.chain.find("\r\n"), std::string::npos);
    EXPECT_TRUE(thread.translatorInstalled);
    EXPECT_EQ(thread.kernelName, "QVX Polling");
}

TEST(SimpleThreadTest, LongNamesAreCutToFifteenBytesForTheKernelOnly) {
    ObservingThread thread;
    ASSERT_TRUE(thread.Start("Application Upgrade", 0));
    ASSERT_TRUE(thread.WaitForExit(INFINITE));
    // "Application" and the space take 12 bytes, which leaves room for "Upg" to make 15. The trace
    // frame still shows all 19 characters.
    EXPECT_EQ(thread.kernelName, "Application Upg");
    EXPECT_NE(thread.chain.find("szThreadName=\"Application Upgrade\""), std::string::npos) << thread.chain;
}

TEST(SimpleThreadTest, StartRecordIsFreedWhenAThreadReturnsAtOnce) {
    const int32_t before = SSimpleThreadFunctionParameters::GetLiveCount();
    for (int i = 0; i < 20; ++i) {
        ObservingThread thread;
        ASSERT_TRUE(thread.Start("quick", 0));
        ASSERT_TRUE(thread.WaitForExit(INFINITE));
        // Checked right after the wait, so the thread must have dropped its reference to the
        // record before WaitForExit reports the exit.
        EXPECT_EQ(SSimpleThreadFunctionParameters::GetLiveCount(), before);
    }
}

// Stays in Run until released, so that the creator can return from Start first.
class GatedThread : public CSimpleThread {
public:
    // Manual reset means that the gate stays open once set, so a single Set releases every thread
    // waiting in Run, as the test with two threads needs.
    CManualResetEvent gate;
    std::atomic<int> runs{0};

protected:
    uint32_t Run(uintptr_t) override {
        // Counted before the wait, so the counter tells how many threads have entered Run, not how
        // many have finished.
        runs.fetch_add(1);
        gate.Wait(INFINITE);
        return 7;
    }
};

TEST(SimpleThreadTest, StartRecordOutlivesTheCreatorsReference) {
    const int32_t before = SSimpleThreadFunctionParameters::GetLiveCount();
    GatedThread thread;
    ASSERT_TRUE(thread.Start("gated", 0));
    // Start has returned and dropped its reference; the thread still holds its own.
    EXPECT_EQ(SSimpleThreadFunctionParameters::GetLiveCount(), before + 1);
    thread.gate.Set();
    ASSERT_TRUE(thread.WaitForExit(INFINITE));
    EXPECT_EQ(SSimpleThreadFunctionParameters::GetLiveCount(), before);
}

TEST(SimpleThreadTest, OneObjectMayRunSeveralThreads) {
    GatedThread thread;
    uint32_t first = 0;
    uint32_t second = 0;
    ASSERT_TRUE(thread.Start("pool", 0, &first));
    ASSERT_TRUE(thread.Start("pool", 0, &second));
    EXPECT_NE(first, second);
    thread.gate.Set();
    ASSERT_TRUE(thread.WaitForExit(INFINITE));  // the second; the first was detached by the restart
    // The detached first thread ends on its own; wait for it through the run counter and the record.
    for (int i = 0; i < 2000 && thread.runs.load() < 2; ++i) platform::SleepMilliseconds(1);
    EXPECT_EQ(thread.runs.load(), 2);
    // Two runs only show that both threads got into Run. Waiting for the records to go gives the
    // detached thread time to finish with the gate before the object holding it is destroyed, for
    // up to about two seconds.
    for (int i = 0; i < 2000 && SSimpleThreadFunctionParameters::GetLiveCount() != 0; ++i) {
        platform::SleepMilliseconds(1);
    }
}

TEST(SimpleThreadTest, WaitForExitTimesOutWhileTheThreadRuns) {
    GatedThread thread;
    ASSERT_TRUE(thread.Start("slow", 0));
    // The gate is still closed, so the wait has to time out. The thread stays attached after that,
    // and the later wait still gets its exit code.
    EXPECT_FALSE(thread.WaitForExit(10));
    thread.gate.Set();
    uint32_t exitCode = 0;
    EXPECT_TRUE(thread.WaitForExit(INFINITE, &exitCode));
    EXPECT_EQ(exitCode, 7u);
}

TEST(SimpleThreadTest, FailedStartKeepsTheErrorAndRunsNothing) {
    const int32_t before = SSimpleThreadFunctionParameters::GetLiveCount();
    ObservingThread thread;
    platform::FailNextThreadStarts(EAGAIN, 1);
    // Starts as a nonzero value so that the check for 0 proves that the failing Start wrote to it.
    uint32_t id = 99;
    EXPECT_FALSE(thread.Start("never", 0, &id));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(thread.GetLastError(), EAGAIN);
    EXPECT_EQ(SSimpleThreadFunctionParameters::GetLiveCount(), before);
    EXPECT_FALSE(thread.WaitForExit(0));
    EXPECT_EQ(thread.runs.load(), 0);

    // The object can be started again afterwards.
    ASSERT_TRUE(thread.Start("again", 1));
    ASSERT_TRUE(thread.WaitForExit(INFINITE));
    EXPECT_EQ(thread.runs.load(), 1);
}

TEST(SimpleThreadTest, ThreadGetsTheStackItIsPromised) {
    class StackProbe : public CSimpleThread {
    public:
        size_t stackSize = 0;

    protected:
        uint32_t Run(uintptr_t) override {
            // Reports the stack of the calling thread, so it must be called from Run.
            platform::GetCurrentStackBounds(nullptr, &stackSize);
            return 0;
        }
    } thread;
    ASSERT_TRUE(thread.Start("stack", 0));
    ASSERT_TRUE(thread.WaitForExit(INFINITE));
    // At least, not exactly, because the system may give a thread more stack than was asked for.
    EXPECT_GE(thread.stackSize, kSimpleThreadStackSize);
}

}  // namespace
