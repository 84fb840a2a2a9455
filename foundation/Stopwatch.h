#pragma once
#include <cstdint>

// The process-wide monotonic clock and the stopwatch that accumulates running time over it.
// Clock ticks are the counter's own unit (microseconds on Linux: frequency 1,000,000); durations
// handed between operations are signed 64-bit microseconds.

// Reads the clock: counter ticks with the high-resolution counter, else milliseconds.
int64_t GetClockTicks();
// Microseconds to ticks: µs × ticks per µs, or µs / 1000 without the high-resolution counter.
int64_t MicrosecondsToClockTicks(int64_t microseconds);
// Ticks to microseconds: ticks / ticks per µs, or ticks × 1000 when ticks per µs is 0.
int64_t ClockTicksToMicroseconds(int64_t ticks);
// A count of 2^-32 seconds (the fraction of a network-time stamp) in microseconds, truncated.
int64_t FractionToMicroseconds(int64_t fraction);

// Sets the clock state: `frequency` ticks per second read through `tickSource`. A frequency of 0 means
// "no high-resolution counter": ticks are then milliseconds of the platform clock. The first stopwatch
// constructed does this with the platform clock; tests call it to run the conversions at another
// frequency. Not thread-safe against concurrent clock readers: call before threads start.
void InitializeClock(int64_t frequency, int64_t (*tickSource)());
// Back to the platform clock.
void ResetClockToPlatform();
// Whether the high-resolution counter is in use, and its ticks per microsecond.
bool IsHighResolutionClock();
int32_t GetTicksPerMicrosecond();

// Accumulates running time. No lock: its owner's lock guards it.
class CStopwatch {
public:
    CStopwatch();

    // Restarts from zero and runs.
    void Start();
    // Adds the time since the last sample (nothing when the clock stood still or went back).
    void Update();
    // Samples once more, then stops.
    void Stop();

    bool IsRunning() const { return m_bRunning; }
    int64_t GetElapsedTicks();
    int64_t GetElapsedMicroseconds();
    // Accumulated ticks plus `microseconds` in ticks: a due time in this stopwatch's own ticks.
    int64_t GetElapsedTicksPlus(int64_t microseconds);
    // True at once for `microseconds` ≤ 0; else true when strictly more time has accumulated.
    bool HasElapsed(int64_t microseconds);

private:
    void UpdateIfRunning() {
        if (m_bRunning) Update();
    }

    bool m_bRunning;
    int64_t m_llLastSample;
    int64_t m_llAccumulated;
};
