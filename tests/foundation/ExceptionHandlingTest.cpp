/*
 * Checks how a thread's exception translator is installed, reported and put back. The return value
 * of InstallExceptionTranslator says whether ours was already in place before the call, so the
 * cases read a sequence of return values together with what the platform layer reports afterwards.
 * That state belongs to the thread, so the bodies run through OnFreshThread, and their
 * expectations depend on the order of the calls inside them.
 */
#include "foundation/ExceptionHandling.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/CrashReport.h"
#include "platform/Thread.h"

namespace {

// Its address is all the tests compare; no exception is raised here, so the empty body is enough.
void SomeoneElsesTranslator(uint32_t, void*) {}

// Each case runs on a fresh thread, which starts with no translator and no record.
void OnFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

TEST(ExceptionHandlingTest, InstallTwiceReturnsFalseThenTrue) {
    OnFreshThread([] {
        EXPECT_FALSE(InstallExceptionTranslator(true));
        EXPECT_TRUE(InstallExceptionTranslator(true));
        EXPECT_EQ(platform::GetThreadExceptionTranslator(), &platform::WinExceptionHandler);
    });
}

TEST(ExceptionHandlingTest, UninstallPutsTheFirstPreviousTranslatorBack) {
    OnFreshThread([] {
        platform::SetThreadExceptionTranslator(&SomeoneElsesTranslator);
        EXPECT_FALSE(InstallExceptionTranslator(true));
        EXPECT_TRUE(InstallExceptionTranslator(true));  // the second install must not remember ours
        // True reports that ours was in place until this call; the repeat below returns false
        // because nothing of ours is left to remove.
        EXPECT_TRUE(InstallExceptionTranslator(false));
        EXPECT_EQ(platform::GetThreadExceptionTranslator(), &SomeoneElsesTranslator);
        EXPECT_FALSE(InstallExceptionTranslator(false));
        EXPECT_EQ(platform::GetThreadExceptionTranslator(), &SomeoneElsesTranslator);
    });
}

TEST(ExceptionHandlingTest, UninstallWithoutInstallChangesNothing) {
    OnFreshThread([] {
        platform::SetThreadExceptionTranslator(&SomeoneElsesTranslator);
        EXPECT_FALSE(InstallExceptionTranslator(false));
        EXPECT_EQ(platform::GetThreadExceptionTranslator(), &SomeoneElsesTranslator);
    });
}

TEST(ExceptionHandlingTest, ReleaseRestoresAndForgetsTheRecord) {
    OnFreshThread([] {
        platform::SetThreadExceptionTranslator(&SomeoneElsesTranslator);
        InstallExceptionTranslator(true);
        ReleaseThreadExceptionTranslator();
        EXPECT_EQ(platform::GetThreadExceptionTranslator(), &SomeoneElsesTranslator);
        // A new record: the next install is a first install again.
        EXPECT_FALSE(InstallExceptionTranslator(true));
        ReleaseThreadExceptionTranslator();
        ReleaseThreadExceptionTranslator();  // no record: nothing to do
        EXPECT_EQ(platform::GetThreadExceptionTranslator(), &SomeoneElsesTranslator);
    });
}

TEST(ExceptionHandlingTest, TranslatorsArePerThread) {
    OnFreshThread([] {
        InstallExceptionTranslator(true);
        bool otherHasOne = true;
        // The flag starts as true, so the expectation below can hold only if the inner thread ran
        // and found no translator.
        std::thread([&] { otherHasOne = platform::GetThreadExceptionTranslator() != nullptr; }).join();
        EXPECT_FALSE(otherHasOne);
    });
}

TEST(ExceptionHandlingTest, ApplicationSetUpNamesTheApplicationAndInstallsOnTheCallingThread) {
    OnFreshThread([] {
        InitApplicationExceptionHandling("QVX Monitor Application", true, true);
        EXPECT_STREQ(platform::GetApplicationName(), "QVX Monitor Application");
        EXPECT_EQ(platform::GetThreadExceptionTranslator(), &platform::WinExceptionHandler);
        EXPECT_TRUE(InstallExceptionTranslator(true));
    });
    // A second thread, because the translator installed above stays with the first one and nullptr
    // can be expected only where none was set.
    OnFreshThread([] {
        InitApplicationExceptionHandling("Other", false, false);
        EXPECT_STREQ(platform::GetApplicationName(), "Other");
        EXPECT_EQ(platform::GetThreadExceptionTranslator(), nullptr);
    });
}

}  // namespace
