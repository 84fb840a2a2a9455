/*
 * Serves jitter numbers and the time through one shared object; the generator state is
 * thread-local, so drawing needs no lock.
 */
#include "foundation/Randomizer.h"

#include "foundation/TimeHelpers.h"

namespace {

thread_local uint32_t t_randomState = 1;

}  // namespace

int32_t CRandomizer::Random() { return ThreadRandom(); }

int64_t CRandomizer::GetTime() { return GetUnixTime(); }

uint32_t CRandomizer::MixValue(uint32_t value) { return value; }

IRandomizer* GetActiveRandomizer() {
    static CRandomizer s_randomizer;
    return &s_randomizer;
}

void SeedThreadRandom() { SeedThreadRandomWith(static_cast<uint32_t>(GetUTCTimeMicroseconds())); }

void SeedThreadRandomWith(uint32_t seed) { t_randomState = seed; }

int32_t ThreadRandom() {
    // Unsigned overflow wraps modulo 2^32. From seed 1 the state becomes 2745024 and the result
    // 41.
    t_randomState = t_randomState * 214013u + 2531011u;
    return static_cast<int32_t>((t_randomState >> 16) & 0x7FFFu);
}
