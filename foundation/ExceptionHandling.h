#pragma once

// Per-thread crash-report set-up. Linux has no structured exceptions, so installing the translator
// only records it (platform::SetThreadExceptionTranslator); the install/restore bookkeeping keeps the
// contract that the thread entry and the program entry rely on. Each function acts on the calling
// thread only.

// With true: when this thread has no translator of ours yet, installs the crash-report translator,
// remembering the one it replaces, and returns false. With false: when ours is installed, puts the
// remembered one back and returns true. In every other case changes nothing and returns whether ours
// is installed.
bool InstallExceptionTranslator(bool install);

// Restores the remembered translator when ours is installed and frees the thread's record.
void ReleaseThreadExceptionTranslator();

// The program entry's set-up of the main thread, in this order: main-thread id, application name
// given to crash reports, InstallExceptionTranslator(installTranslator), exception dialog flag.
void InitApplicationExceptionHandling(const char* applicationName, bool installTranslator, bool enableExceptionUI);
