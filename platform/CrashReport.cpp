/*
 * Joins a fatal message and the calling thread's trace chain into one text and hands it to a
 * replaceable hook. The frame slot and the translator belong to each thread, while the chain
 * writer, the hook and the main thread id are process-wide atomics that can be swapped while other
 * threads report. The slot's content is never read here, only passed to the installed writer.
 */
#include "platform/CrashReport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Thread.h"

namespace platform {
namespace {

thread_local void* t_slot = nullptr;
thread_local ExceptionTranslator t_translator = nullptr;
std::atomic<ChainWriter> g_chainWriter{nullptr};

void DefaultFatalHook(const char* kind, const char* text) {
    std::fprintf(stderr, "%s: %s\n", kind, text);
    std::fflush(stderr);
    std::abort();
}

// Never null: it starts as the default hook, and SetFatalHook stores the default again when given
// null, so Report calls it unchecked.
std::atomic<FatalHook> g_fatalHook{&DefaultFatalHook};
std::atomic<uint32_t> g_mainThreadId{0};
char g_appName[128] = "";

void Report(const char* kind, const char* message) {
    constexpr int kChainBytes = 8192;  // enough for a few hundred frames of tags and variables
    std::string text = message ? message : "";
    if (const ChainWriter writer = g_chainWriter.load()) {
        char chain[kChainBytes];
        const int written = writer(t_slot, chain, kChainBytes);
        if (written > 0) {
            text += "\nTrace chain:\n";
            // Appended by length, so the writer need not end the chain with a null byte.
            text.append(chain, static_cast<size_t>(written));
        }
    }
    // When an installed hook returns, FatalProgramError and FatalProgramState return as well, and
    // their caller runs on.
    g_fatalHook.load()(kind, text.c_str());
}

}  // namespace

void** GetAllocExVarsStorage() { return &t_slot; }

// A report made on this thread afterwards passes the writer a null frame.
void FreeThreadExVarsStorage() { t_slot = nullptr; }

void SetChainWriter(ChainWriter writer) { g_chainWriter.store(writer); }

FatalHook SetFatalHook(FatalHook hook) { return g_fatalHook.exchange(hook ? hook : &DefaultFatalHook); }

void FatalProgramError(const char* message) { Report("FatalProgramError", message); }

void FatalProgramState(const char* message) { Report("FatalProgramState", message); }

void SetMainThreadID() { g_mainThreadId.store(CurrentThreadId()); }

void SetWin32ExceptionAppName(const char* name) {
    std::snprintf(g_appName, sizeof(g_appName), "%s", name ? name : "");
}

void EnableExceptionUI(bool) {}

const char* GetApplicationName() { return g_appName; }

ExceptionTranslator SetThreadExceptionTranslator(ExceptionTranslator translator) {
    const ExceptionTranslator previous = t_translator;
    t_translator = translator;
    return previous;
}

ExceptionTranslator GetThreadExceptionTranslator() { return t_translator; }

void WinExceptionHandler(uint32_t code, void*) {
    char message[48];
    std::snprintf(message, sizeof(message), "Unhandled exception 0x%08X", code);
    FatalProgramError(message);
}

}  // namespace platform
