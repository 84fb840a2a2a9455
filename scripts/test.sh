#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test
# (unit tests, outside-peer tests and the fuzz corpus replays) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${QVX_TEST_BUILD_DIR:-build/test}
jobs=${QVX_JOBS:-$(nproc)}
# The foundation and records carry the lock, scheduler, stream buffer and packet pool that every thread
# shares: their tests (multi-threaded stress included) also run under ThreadSanitizer.
tsan=${build}-tsan
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_TSAN=ON -DQVX_BUILD_BENCH=OFF -DQVX_BUILD_FUZZ=OFF
cmake --build "$tsan" -j "$jobs" --target qvx_foundation_tests qvx_records_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for t in qvx_foundation_tests qvx_records_tests; do
    echo "== ThreadSanitizer: $t"
    "$tsan/tests/$t" --gtest_brief=1
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_SANITIZE=ON -DQVX_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
