#pragma once
// The crash-report layer: a per-thread slot for the innermost trace frame, and the fatal-error path.
// A fatal error prints its message and the current thread's trace chain to stderr, then aborts.
// Tests replace the final step through SetFatalHook.

#include <cstdint>

namespace platform {

// Returns the address of the calling thread's pointer-sized slot. The slot starts as null and keeps its
// address for the thread's whole life. Thread-safe: each thread sees only its own slot.
void** GetAllocExVarsStorage();

// Clears the calling thread's slot; called as the last act of every thread the system starts.
void FreeThreadExVarsStorage();

// Writes the trace chain that starts at `frame` into `buffer` (at most `size` bytes) and returns the
// number of bytes written. The foundation layer installs the real writer; until it does, nothing is written.
using ChainWriter = int (*)(const void* frame, char* buffer, int size);
void SetChainWriter(ChainWriter writer);

// What a fatal report does after it has been formatted. `kind` is "FatalProgramError" or
// "FatalProgramState"; `text` is the message followed by the trace chain. The default hook prints
// to stderr and aborts. Returns the previous hook. Tests install a hook that records and returns.
using FatalHook = void (*)(const char* kind, const char* text);
FatalHook SetFatalHook(FatalHook hook);

// Report a fatal error or a fatal state with one message. Each calls the fatal hook; the default hook
// does not return.
void FatalProgramError(const char* message);
void FatalProgramState(const char* message);

// The application identity given to crash reports; kept for the report's first line.
void SetMainThreadID();
void SetWin32ExceptionAppName(const char* name);
void EnableExceptionUI(bool enable);
const char* GetApplicationName();

// Structured-exception translators do not exist on Linux. This per-thread slot only records which
// translator a thread has installed, so the install-and-restore bookkeeping of the thread entry keeps
// its contract; nothing ever calls the recorded function. Each thread starts with none (null).
using ExceptionTranslator = void (*)(uint32_t code, void* info);
// Records `translator` for the calling thread and returns the one it replaces.
ExceptionTranslator SetThreadExceptionTranslator(ExceptionTranslator translator);
ExceptionTranslator GetThreadExceptionTranslator();

// The crash-report library's translator, as the thread entry installs it. Were it ever called, it
// would report a fatal error ("Unhandled exception 0x%08X").
void WinExceptionHandler(uint32_t code, void* info);

}  // namespace platform
