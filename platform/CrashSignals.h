#pragma once
// A last step on the way down: a callback run when the process dies of a fault or an abort (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT), for output that is buffered in memory and must not be lost. The
// callback runs inside the signal handler, on the thread that faulted: it may use only
// async-signal-safe calls (write(2)) and must not take locks. After it the signal's previous action
// is put back and the signal takes its course (a fault repeats its instruction, a signal sent by abort
// or kill is raised again), so sanitizers and core dumps see the crash as before.

namespace platform {

using CrashCallback = void (*)();

// Makes `callback` the one run at a crash (null: none) and installs the handlers on first use.
// Returns the callback it replaces. Any thread.
CrashCallback SetCrashCallback(CrashCallback callback);

}  // namespace platform
