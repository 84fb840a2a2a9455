#!/usr/bin/env bash
# Builds and runs one subsystem's tests while developing: scripts/test-one.sh SUBSYSTEM [FILTER]
# (SUBSYSTEM is a folder such as server or connection; FILTER a GoogleTest filter such as 'Http*').
# Uses the AddressSanitizer tree of the test command (build/test, or QVX_TEST_BUILD_DIR), configured
# the same way, so what passes here passes there; "fuzz" replays every fuzz corpus instead. With
# QVX_TSAN=1 it uses the ThreadSanitizer tree. Runs as root; a user with sudo runs it through sudo, the
# build as the user (scripts/as-root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/as-root.sh
[ $# -ge 1 ] || { echo "usage: scripts/test-one.sh SUBSYSTEM [GTEST_FILTER]" >&2; exit 2; }
sub=$1
filter=${2:-}
source scripts/check-config.sh
build=${QVX_TEST_BUILD_DIR:-build/test}
if [ -n "${QVX_TSAN:-}" ]; then
    build=${build}-tsan
    cmake -S . -B "$build" "${configure[@]}" -DQVX_TSAN=ON -DQVX_BUILD_FUZZ=OFF -DQVX_WARNINGS=OFF >/dev/null
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
else
    cmake -S . -B "$build" "${configure[@]}" -DQVX_SANITIZE=ON >/dev/null
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
jobs=${QVX_JOBS:-$(nproc)}
if [ "$sub" = fuzz ]; then
    cmake --build "$build" -j "$jobs"
    ctest --test-dir "$build" --output-on-failure -j "$jobs" -R '^fuzz_replay_'
    exit
fi
targets=("qvx_${sub}_tests")
# The program's process tests (and the server's, which start it too) need the executable.
case "$sub" in app|server|sensors) targets+=(qvx-configurator) ;; esac
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
# Not exec'd: the end of the script gives the tree back to a user who ran it through sudo.
"$build/tests/qvx_${sub}_tests" ${filter:+"--gtest_filter=$filter"}
