/*
 * Swaps the crash-report translator in and out for the calling thread. A thread-local record, made
 * on first use, holds the translator that was replaced, so a later uninstall or release can hand
 * it back to the platform layer. Program start-up goes through the same install path once the main
 * thread and the application name are set.
 */
#include "foundation/ExceptionHandling.h"

#include <memory>

#include "platform/CrashReport.h"

namespace {

// The thread's record: the translator ours replaced, and whether ours is installed.
struct SThreadExceptionRecord {
    platform::ExceptionTranslator previous = nullptr;
    bool installed = false;
};

thread_local std::unique_ptr<SThreadExceptionRecord> t_record;

SThreadExceptionRecord& Record() {
    if (!t_record) t_record = std::make_unique<SThreadExceptionRecord>();
    return *t_record;
}

}  // namespace

bool InstallExceptionTranslator(bool install) {
    SThreadExceptionRecord& record = Record();
    // A second install must not enter this branch: it would save our own handler as the previous
    // one, and the original could no longer be restored.
    if (install && !record.installed) {
        record.previous = platform::SetThreadExceptionTranslator(&platform::WinExceptionHandler);
        record.installed = true;
        return false;
    }
    if (!install && record.installed) {
        platform::SetThreadExceptionTranslator(record.previous);
        record.previous = nullptr;
        record.installed = false;
        return true;
    }
    return record.installed;
}

void ReleaseThreadExceptionTranslator() {
    if (!t_record) return;
    // The restore has to come before the reset, because the remembered translator lives in the
    // record.
    if (t_record->installed) platform::SetThreadExceptionTranslator(t_record->previous);
    t_record.reset();
}

void InitApplicationExceptionHandling(const char* applicationName, bool installTranslator, bool enableExceptionUI) {
    platform::SetMainThreadID();
    platform::SetWin32ExceptionAppName(applicationName);
    InstallExceptionTranslator(installTranslator);
    platform::EnableExceptionUI(enableExceptionUI);
}
