// bench-links: qvx_foundation
// The date record's conversions and text forms beside the C library's (gmtime_r, timegm, snprintf,
// sscanf), and the per-thread random sequence beside rand_r.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/DateTime.h"
#include "foundation/Randomizer.h"

namespace {

constexpr int64_t kStart = 1'700'000'000;

void BM_SDateTimeFromUnixTime(benchmark::State& state) {
    int64_t t = kStart;
    for (auto _ : state) {
        SDateTime d;
        d.FromUnixTime(t);
        benchmark::DoNotOptimize(d);
        // One second short of a day, so each pass converts a new date and a time of day one second
        // earlier. From 2023-11-14 22:13:20 UTC the next value is 2023-11-15 22:13:19.
        t += 86'399;
    }
}

void BM_LibcGmtime(benchmark::State& state) {
    time_t t = kStart;
    for (auto _ : state) {
        struct tm parts;
        benchmark::DoNotOptimize(gmtime_r(&t, &parts));
        t += 86'399;
    }
}

void BM_SDateTimeToUnixTime(benchmark::State& state) {
    SDateTime d(2024, 2, 29, 12, 30, 45);
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.ToUnixTime());
        // Changes the input on each pass while keeping the day valid for any month: 29 becomes 2,
        // then 3 and so on up to 28, which wraps to 1.
        d.day = d.day % 28 + 1;
    }
}

void BM_LibcTimegm(benchmark::State& state) {
    struct tm parts = {};
    // struct tm counts years from 1900 and months from 0, so 124 and 1 mean February 2024.
    parts.tm_year = 124;
    parts.tm_mon = 1;
    parts.tm_mday = 29;
    parts.tm_hour = 12;
    for (auto _ : state) {
        benchmark::DoNotOptimize(timegm(&parts));
        parts.tm_mday = parts.tm_mday % 28 + 1;
    }
}

void BM_FormatDateTimeBuffer(benchmark::State& state) {
    const SDateTime d(2024, 2, 29, 12, 30, 45);
    // Exactly enough for the 19 characters of 2024/02/29 12:30:45 and the terminating zero.
    char buffer[20];
    for (auto _ : state) {
        benchmark::DoNotOptimize(FormatDateTimeBuffer(d, buffer, sizeof(buffer)));
        benchmark::ClobberMemory();
    }
}

void BM_LibcSnprintfDate(benchmark::State& state) {
    const SDateTime d(2024, 2, 29, 12, 30, 45);
    char buffer[20];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buffer, sizeof(buffer), "%04d/%02d/%02d %02d:%02d:%02d", d.year, d.month,
                                               d.day, d.hour, d.minute, d.second));
        benchmark::ClobberMemory();
    }
}

void BM_ParseDateTime(benchmark::State& state) {
    const char16_t* text = u"2024/02/29 12:30:45";
    for (auto _ : state) {
        SDateTime d;
        benchmark::DoNotOptimize(ParseDateTime(text, &d));
        benchmark::DoNotOptimize(d);
    }
}

void BM_LibcSscanfDate(benchmark::State& state) {
    const char* text = "2024/02/29 12:30:45";
    for (auto _ : state) {
        int y, mo, d, h, mi, s;
        benchmark::DoNotOptimize(std::sscanf(text, "%4d/%2d/%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s));
        // The sum makes all six parsed values count as used through a single call.
        benchmark::DoNotOptimize(y + mo + d + h + mi + s);
    }
}

void BM_ThreadRandom(benchmark::State& state) {
    SeedThreadRandomWith(1);
    for (auto _ : state) benchmark::DoNotOptimize(ThreadRandom());
}

void BM_LibcRandR(benchmark::State& state) {
    // rand_r keeps its whole state in this variable, so this side pays for no lock or thread-local
    // lookup.
    unsigned int seed = 1;
    for (auto _ : state) benchmark::DoNotOptimize(rand_r(&seed));
}

}  // namespace

// Benchmarks run in the order they are registered, so each of our functions is followed directly
// by its C library peer in the results.
BENCHMARK(BM_SDateTimeFromUnixTime);
BENCHMARK(BM_LibcGmtime);
BENCHMARK(BM_SDateTimeToUnixTime);
BENCHMARK(BM_LibcTimegm);
BENCHMARK(BM_FormatDateTimeBuffer);
BENCHMARK(BM_LibcSnprintfDate);
BENCHMARK(BM_ParseDateTime);
BENCHMARK(BM_LibcSscanfDate);
BENCHMARK(BM_ThreadRandom);
BENCHMARK(BM_LibcRandR);
BENCHMARK_MAIN();
