#pragma once
#include <cstdint>
#include <string>

// Start-up and process helpers: what the system calls for sockets start-up, the operating-system
// version, yielding and sleeping, error texts and the path separator. Stateless; any thread.

// Prepares the socket layer. Linux needs no start-up: returns 0 (success). Called once by the entry.
int StartWinSock();

// Whether the newer system interfaces may be used. Always true on Linux, whose interfaces the port
// is written against.
bool IsVistaOrLater();

// Gives up the rest of the time slice; returns true. `callSite` only names the caller.
bool YieldThread(const char* callSite);

// Sleeps for `milliseconds` inside the trace frame "SlMS" (variable "iSleepTimeMS").
void SleepMS(uint32_t milliseconds);

// The system's text for an error code (an errno value), cut at its first line break; empty when the
// system has none.
std::u16string GetErrorText(int errorCode);

// The directory separator: '/'.
char16_t GetPathSeparator();
