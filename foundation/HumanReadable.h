#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Durations and sizes in words for messages and web pages. Pure functions, reentrant.

// Writes `minutes` into `buffer` of `size` bytes as "%d minutes" (below 60), "%d hours" or
// "%d hours and %d minutes" (below 24 hours), "%d days" or "%d days and %d hours" (below 7 days),
// else "%d weeks" or "%d weeks and %d days"; smaller left-over units are not shown. Returns what
// FormatText returns (-1 when the text did not fit).
int FormatTimeSpan(int64_t minutes, char* buffer, size_t size);

// Writes `seconds` as "%d seconds" (below 60), "%d minutes and %d seconds" (below an hour with a
// remainder), else FormatTimeSpan of the whole minutes.
int FormatShortTimeSpan(int64_t seconds, char* buffer, size_t size);

// "%d bytes" below 1024, "%3.1f KB" below 2^20, "%3.2f MB" below 2^30, else "%.3f GB".
std::string FormatByteSize(uint64_t bytes);
