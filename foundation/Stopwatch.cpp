/*
 * Turns one shared clock state into ticks and microseconds, and adds up running time from the
 * differences between clock readings. The clock functions that need the state fill it from the
 * platform clock first if nothing has set it yet, and constructing a stopwatch does the same. A
 * stopwatch holds raw ticks, so switching the clock while one has a sample mixes two units; set
 * the clock before the stopwatches start.
 */
#include "foundation/Stopwatch.h"

#include <atomic>
#include <cmath>

#include "foundation/TraceFrame.h"
#include "platform/Clock.h"

namespace {

// The plain fields are published through `initialised`: it is stored last with release and loaded
// with acquire, so a thread that sees true also sees the values written before it.
struct SClockState {
    std::atomic<bool> initialised{false};
    bool highResolution = false;
    int64_t frequency = 0;
    int32_t ticksPerMicrosecond = 0;
    int64_t (*tickSource)() = nullptr;
};

SClockState g_clock;

void InitializeOnce() {
    if (!g_clock.initialised.load(std::memory_order_acquire)) ResetClockToPlatform();
}

}  // namespace

void InitializeClock(int64_t frequency, int64_t (*tickSource)()) {
    g_clock.frequency = frequency;
    g_clock.ticksPerMicrosecond = static_cast<int32_t>(frequency / 1'000'000);
    g_clock.tickSource = tickSource;
    // At least one whole tick per microsecond is required: 10,000,000 gives 10, while 32,768
    // divides down to 0 and selects milliseconds.
    g_clock.highResolution = frequency > 0 && tickSource != nullptr && g_clock.ticksPerMicrosecond != 0;
    g_clock.initialised.store(true, std::memory_order_release);
}

void ResetClockToPlatform() { InitializeClock(platform::kMonotonicFrequency, &platform::MonotonicMicroseconds); }

bool IsHighResolutionClock() {
    InitializeOnce();
    return g_clock.highResolution;
}

int32_t GetTicksPerMicrosecond() {
    InitializeOnce();
    return g_clock.ticksPerMicrosecond;
}

int64_t GetClockTicks() {
    InitializeOnce();
    if (g_clock.highResolution) return g_clock.tickSource();
    return static_cast<int64_t>(static_cast<uint32_t>(platform::MonotonicMilliseconds()));
}

int64_t MicrosecondsToClockTicks(int64_t microseconds) {
    InitializeOnce();
    if (g_clock.highResolution) return microseconds * g_clock.ticksPerMicrosecond;
    return microseconds / 1000;
}

int64_t ClockTicksToMicroseconds(int64_t ticks) {
    InitializeOnce();
    if (g_clock.ticksPerMicrosecond == 0) return ticks * 1000;
    return ticks / g_clock.ticksPerMicrosecond;
}

// The count is scaled by 1,000,000 / 2^32, so 2^31 (half a second) gives 500,000.
int64_t FractionToMicroseconds(int64_t fraction) {
    return static_cast<int64_t>(std::trunc(static_cast<double>(fraction) * 1000000.0 / 4294967296.0));
}

CStopwatch::CStopwatch() : m_bRunning(false), m_llLastSample(0), m_llAccumulated(0) { InitializeOnce(); }

void CStopwatch::Start() {
    m_llLastSample = GetClockTicks();
    m_llAccumulated = 0;
    m_bRunning = true;
}

void CStopwatch::Update() {
    const int64_t now = GetClockTicks();
    const int64_t delta = now - m_llLastSample;
    m_llLastSample = now;
    // The sample has already moved on, so after a backward step counting resumes from the new
    // reading.
    if (delta > 0) m_llAccumulated += delta;
}

void CStopwatch::Stop() {
    // A second Stop must not sample, or the idle time since the first would be added.
    if (!m_bRunning) return;
    Update();
    m_bRunning = false;
}

int64_t CStopwatch::GetElapsedTicks() {
    UpdateIfRunning();
    return m_llAccumulated;
}

int64_t CStopwatch::GetElapsedMicroseconds() {
    UpdateIfRunning();
    return ClockTicksToMicroseconds(m_llAccumulated);
}

int64_t CStopwatch::GetElapsedTicksPlus(int64_t microseconds) {
    UpdateIfRunning();
    return m_llAccumulated + MicrosecondsToClockTicks(microseconds);
}

bool CStopwatch::HasElapsed(int64_t microseconds) {
    if (microseconds <= 0) return true;
    UpdateIfRunning();
    // Reads the state without initialising it, since the constructor has done so. On the
    // millisecond clock, 2 ticks against 2000 µs is still false and 3 ticks is true.
    if (g_clock.highResolution) return m_llAccumulated > microseconds * g_clock.ticksPerMicrosecond;
    return m_llAccumulated * 1000 > microseconds;
}
