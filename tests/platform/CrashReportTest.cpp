/*
 * Checks the crash reporting calls together with the thread and memory helpers of the platform
 * layer. The per-thread slot and thread id tests run a second thread and compare its results after
 * the join, so no value is read while it is written. Fatal reports are tested twice: once with
 * FatalCapture in place, where the calls return, and once with the default hook, where the process
 * has to die.
 */
#include "platform/CrashReport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/Memory.h"
#include "platform/Thread.h"
#include "tests/support/FatalCapture.h"

TEST(CrashReportTest, SlotIsPerThreadStableAndFreed) {
    void** mine = platform::GetAllocExVarsStorage();
    EXPECT_EQ(mine, platform::GetAllocExVarsStorage());
    int marker = 0;
    *mine = &marker;
    void** theirs = nullptr;
    // Starts as a non-null value, so reading null afterwards proves that the new thread's slot was
    // empty and did not show this thread's marker.
    void* theirValue = &marker;
    std::thread other([&] {
        theirs = platform::GetAllocExVarsStorage();
        theirValue = *theirs;
    });
    other.join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirValue, nullptr);
    platform::FreeThreadExVarsStorage();
    // Read through the pointer obtained before the free, which must still be readable and hold
    // null.
    EXPECT_EQ(*mine, nullptr);
}

TEST(CrashReportTest, FatalReportsGoThroughTheHook) {
    FatalCapture capture;
    platform::FatalProgramError("first");
    platform::FatalProgramState("second");
    const auto reports = FatalCapture::Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].kind, "FatalProgramError");
    // Only the first five characters are compared, so the report may carry more text after the
    // message.
    EXPECT_EQ(reports[0].text.substr(0, 5), "first");
    EXPECT_EQ(reports[1].kind, "FatalProgramState");
}

TEST(CrashReportDeathTest, DefaultHookPrintsAndAborts) {
    // Runs the death test by starting the test program anew instead of continuing in a forked
    // copy, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(platform::FatalProgramError("boom at the end"), "FatalProgramError: boom at the end");
}

TEST(CrashReportTest, ApplicationNameIsKept) {
    platform::SetWin32ExceptionAppName("QVX Monitor Application");
    platform::SetMainThreadID();
    platform::EnableExceptionUI(true);
    // Read after the other two setters, so neither of them may disturb the name.
    EXPECT_STREQ(platform::GetApplicationName(), "QVX Monitor Application");
}

TEST(PlatformThreadTest, ThreadIdsDifferAndNamesAreCut) {
    const uint32_t mine = platform::CurrentThreadId();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(mine, platform::CurrentThreadId());
    uint32_t theirs = 0;
    char name[32] = "";
    std::thread other([&] {
        theirs = platform::CurrentThreadId();
        // Linux keeps at most 15 characters and a terminating null for a thread name, so the call
        // must cut the text and still succeed: "QVX Polling and" is exactly 15.
        EXPECT_TRUE(platform::SetCurrentThreadName("QVX Polling and more than fifteen"));
        pthread_getname_np(pthread_self(), name, sizeof(name));
    });
    other.join();
    EXPECT_NE(theirs, mine);
    EXPECT_STREQ(name, "QVX Polling and");
}

TEST(PlatformMemoryTest, ReadabilityCheckNeverFaults) {
    int value = 5;
    EXPECT_TRUE(platform::IsReadableMemory(&value, sizeof(value)));
    EXPECT_FALSE(platform::IsReadableMemory(nullptr, 1));
    EXPECT_FALSE(platform::IsReadableMemory(reinterpret_cast<const void*>(static_cast<uintptr_t>(0x10)), 4));
    // Large enough that the range can cross a page boundary, unlike the small int above.
    std::vector<char> big(4000, 'x');
    EXPECT_TRUE(platform::IsReadableMemory(big.data(), big.size()));
}
