#pragma once
#include <cstdint>

// The process-wide source of random numbers and of the current time, and the per-thread random
// sequence behind it. The numbers are for spreading retries and similar jitter: they are predictable
// and must never be used for keys, nonces or session identifiers.

class IRandomizer {
public:
    // A number from 0 to 32767 from the calling thread's own sequence.
    virtual int32_t Random() = 0;
    // The current time in whole seconds since 1970-01-01 UTC.
    virtual int64_t GetTime() = 0;
    // A value mixed into the source's state; this implementation returns it unchanged.
    virtual uint32_t MixValue(uint32_t value) = 0;

protected:
    virtual ~IRandomizer() = default;
};

// The system's randomizer: no state of its own; each thread draws from its own sequence.
class CRandomizer final : public IRandomizer {
public:
    int32_t Random() override;
    int64_t GetTime() override;
    uint32_t MixValue(uint32_t value) override;
};

// The one process-wide instance, constructed on first use and destroyed at exit. Thread-safe.
IRandomizer* GetActiveRandomizer();

// Seeds the calling thread's sequence with the low 32 bits of the current UTC time in microseconds.
// Every thread entry and the program entry call it for their own thread.
void SeedThreadRandom();

// Seeds the calling thread's sequence with `seed`.
void SeedThreadRandomWith(uint32_t seed);

// The next number of the calling thread's sequence, 0 to 32767: the linear congruential generator
// x = x × 214013 + 2531011, giving bits 16-30 of x. A thread that never seeded starts from seed 1.
int32_t ThreadRandom();
