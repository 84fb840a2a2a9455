#!/usr/bin/env bash
# The test command: installs what is missing, builds the multi-threaded libraries' test programs (and
# the program) with ThreadSanitizer and runs them in shards, then builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test (unit tests, outside-peer tests,
# the program's process tests and the fuzz corpus replays) through CTest. Prints the time of each phase.
# Settings: QVX_JOBS (build jobs, default the cores this process may use), QVX_TEST_JOBS (CTest's
# parallel tests, default twice that), QVX_TSAN_SHARDS, QVX_TSAN_PARALLEL, QVX_NO_CCACHE=1.
# Runs as root; a user with sudo runs it through sudo, the builds as the user (scripts/as-root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/as-root.sh
scripts/install-deps.sh packages-window.txt packages-test.txt
echo "== Packages: $SECONDS s"
build=${QVX_TEST_BUILD_DIR:-build/test}
jobs=${QVX_JOBS:-$(nproc)}
# Tests spend most of their time waiting on peers, programs and sockets rather than computing, so
# more of them run at once than there are cores.
test_jobs=${QVX_TEST_JOBS:-$((jobs * 2))}

source scripts/check-config.sh
# CPU-seconds (user + system) of this script's finished children so far, from bash's `times` (run in
# this shell, not a subshell, so it counts the children this shell waited for), into `cpu_now`.
cpu_file=$(mktemp)
cpu_mark() {
    times >"$cpu_file"
    cpu_now=$(tail -1 "$cpu_file" | awk '{
        n = 0
        for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); n += p[1] * 60 + p[2] }
        printf "%.0f", n }')
}
cpu_mark
cpu_run=$cpu_now
# Every library whose code runs on more than one thread has its test program run under
# ThreadSanitizer as well. Add a subsystem to this list when its tests arrive; one whose test program
# is not defined yet (no tests/<sub>/*.cpp or no <sub>/CMakeLists.txt, as tests/CMakeLists.txt decides)
# is skipped. The longest-running programs come first, so that their shards do not end the pass alone.
tsan_subsystems=(server connection device network foundation security records sensors media recording)
# Tests left out of the ThreadSanitizer pass, as gtest negative filters per subsystem, each with its
# reason. They still run in the AddressSanitizer pass below.
declare -A tsan_exclude=(
    # One-thread comparisons of our compression with Python's zlib at every level and size: nothing
    # for ThreadSanitizer to watch, and over half of the foundation program's time under it.
    [foundation]='-CompressionPeerTest.*'
    # One-thread arithmetic, key-stream and RSA comparisons with Python and OpenSSL over many inputs:
    # nothing for ThreadSanitizer to watch, and over 40 % of the security program's time under it.
    [security]='-SecureSessionTest.ServerKeyStreamMatchesPythonForSmallAndLargeSeeds:BigIntTest.RandomArithmeticMatchesPython:MPNumberTest.ModularExponentiationMatchesPython:RecordingSignatureTest.SignedTextsVerifyWithThePassPhraseKey:ByteRSATest.TextRSAWorksWithAnOpenSSLKeyAndMatchesRawRSA'
    # Asserts that the loop's first wait is at most the 30 ms delay of a task queued before the thread
    # started: an instrumented thread start on a loaded machine can take longer than that.
    [network]='-ManagementPollingThreadTest.WaitTimeIsShortenedToTheNextTask'
    # Where the time goes to outside players and browsers (ffmpeg, GStreamer, Chromium) or to moving
    # hundreds of megabytes, rather than to the server's own threads: the server's threads are
    # watched by the lighter streaming, login and transfer tests that stay in this pass.
    [server]='-RTSPServerTest.*:FileTransferTest.*:LoginProgramTest.*:*ChromiumTest.*'
    # The file writers and the completion of unfinished recordings run on one thread; their tests
    # spend their time in ffprobe and ffmpeg reading what was written.
    [recording]='-*FileFormatWriterTest.*:*MP4PcmAudioTest.*:UnfinishedRecordingsTest.*'
)
tsan=${build}-tsan
tsan_programs=()
for sub in "${tsan_subsystems[@]}"; do
    if [ -f "$sub/CMakeLists.txt" ] && [ -n "$(find "tests/$sub" -name '*.cpp' -print -quit 2>/dev/null)" ]; then
        tsan_programs+=("qvx_${sub}_tests")
    else
        echo "== ThreadSanitizer: no test program for $sub yet, skipped"
    fi
done
# Warnings are reported by the second tree only.
run_started=$SECONDS
cmake -S . -B "$tsan" "${configure[@]}" -DQVX_TSAN=ON -DQVX_BUILD_FUZZ=OFF -DQVX_WARNINGS=OFF
started=$SECONDS
cpu_mark; cpu_started=$cpu_now
# The server tests also start the program itself, so it is built with the same sanitizer.
cmake --build "$tsan" -j "$jobs" --target "${tsan_programs[@]}" qvx-configurator
cpu_mark
echo "== ThreadSanitizer build: $((SECONDS - started)) s, $((cpu_now - cpu_started)) CPU-s"
started=$SECONDS
cpu_started=$cpu_now
# Each program runs in QVX_TSAN_SHARDS shards (gtest sharding), QVX_TSAN_PARALLEL of them at once
# (as many as the jobs by default: twice as many on a 2-core machine took 813 s and 1,547 CPU-seconds
# in place of 568 s and 767, and starved the tests that wait on sockets and Python peers).
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
shards=${QVX_TSAN_SHARDS:-4}
parallel=${QVX_TSAN_PARALLEL:-$jobs}
logs=$(mktemp -d)
failed=()
running=0
finish_one() {
    local rc=0
    wait -n -p done_pid || rc=$?
    running=$((running - 1))
    if [ "$rc" -ne 0 ]; then
        failed+=("${shard_of[$done_pid]}")
        echo "== ThreadSanitizer: ${shard_of[$done_pid]} FAILED (exit $rc)"
        cat "$logs/${shard_of[$done_pid]}.log"
    fi
}
declare -A shard_of=()
for program in "${tsan_programs[@]}"; do
    sub=${program#qvx_}
    sub=${sub%_tests}
    filter=${tsan_exclude[$sub]:-}
    for ((i = 0; i < shards; i++)); do
        [ "$running" -lt "$parallel" ] || finish_one
        name="$program.$i"
        GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
            "$tsan/tests/$program" --gtest_brief=1 ${filter:+"--gtest_filter=$filter"} >"$logs/$name.log" 2>&1 &
        shard_of[$!]=$name
        running=$((running + 1))
    done
done
while [ "$running" -gt 0 ]; do finish_one; done
# gtest's closing line of each shard: "[  PASSED  ] N tests."
tsan_passed=$(cat "$logs"/*.log | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' | awk '{n += $1} END {print n + 0}')
# As in the CTest pass below, a shard's failed tests run once more, alone: a rare stall of a test that
# talks to outside peers on a loaded machine must not turn the run red, while a real fault fails
# twice. A ThreadSanitizer report is never retried, nor a shard that ended without naming its failed
# tests (a crash or a hang), which is run whole again.
still_failed=()
for name in "${failed[@]}"; do
    log="$logs/$name.log"
    if grep -q '^WARNING: ThreadSanitizer\|^SUMMARY: ThreadSanitizer' "$log"; then
        still_failed+=("$name")
        continue
    fi
    program=${name%.*}
    index=${name##*.}
    tests=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]*\) (.*/\1/p' "$log" | paste -sd: -)
    if [ -n "$tests" ]; then
        echo "== ThreadSanitizer: $name: running again: $tests"
        retry=("$tsan/tests/$program" --gtest_brief=1 "--gtest_filter=$tests")
    else
        echo "== ThreadSanitizer: $name: running the shard again"
        sub=${program#qvx_}
        sub=${sub%_tests}
        filter=${tsan_exclude[$sub]:-}
        retry=(env GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$index "$tsan/tests/$program" --gtest_brief=1
               ${filter:+"--gtest_filter=$filter"})
    fi
    if "${retry[@]}" >"$log.again" 2>&1; then
        echo "== ThreadSanitizer: $name passed when run again"
    else
        echo "== ThreadSanitizer: $name FAILED again"
        cat "$log.again"
        still_failed+=("$name")
    fi
done
rm -rf "$logs"
if [ ${#still_failed[@]} -gt 0 ]; then
    echo "== ThreadSanitizer: failed shards: ${still_failed[*]}"
    exit 1
fi
cpu_mark
echo "== ThreadSanitizer: ${tsan_programs[*]} passed ($tsan_passed tests) in $((SECONDS - started)) s, $((cpu_now - cpu_started)) CPU-s"

cmake -S . -B "$build" "${configure[@]}" -DQVX_SANITIZE=ON
started=$SECONDS
cpu_mark; cpu_started=$cpu_now
cmake --build "$build" -j "$jobs"
cpu_mark
echo "== AddressSanitizer build: $((SECONDS - started)) s, $((cpu_now - cpu_started)) CPU-s"
started=$SECONDS
cpu_started=$cpu_now
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A failing test is run once more (and reported either way): a rare stall of a test that talks to
# outside peers on a loaded machine must not turn the run red, while a real fault fails twice.
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 600 --repeat until-pass:2
cpu_mark
echo "== CTest: $((SECONDS - started)) s, $((cpu_now - cpu_started)) CPU-s; both trees with their tests: $((SECONDS - run_started)) s, $((cpu_now - cpu_run)) CPU-s; whole run: $SECONDS s"
rm -f "$cpu_file"
