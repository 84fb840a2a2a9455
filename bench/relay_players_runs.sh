#!/usr/bin/env bash
# The player and fan-out measurements as they are reported: interleaved repetitions of
# RTMPPlayersPerCoreBench and RelayFanOutBench (medians; CPU-time figures, so a shared machine moves
# them less than wall time), then the relay server's resident-set growth per player or monitor, each
# row alone in a fresh process with malloc's mmap threshold fixed (QVX_BENCH_FIXED_MMAP=1; in one
# process, or with glibc's moving threshold, memory freed earlier stays resident and hides the growth).
#
#   bench/relay_players_runs.sh [BUILD_DIR] [OUT_DIR]   (defaults build/bench and /tmp/qvx-relay-players)
#
# BUILD_DIR is a Release build configured with -DQVX_BUILD_BENCH=ON; nginx and libnginx-mod-rtmp must be
# installed for the nginx rows.
set -euo pipefail

BUILD=${1:-build/bench}
OUT=${2:-/tmp/qvx-relay-players}
REPETITIONS=${REPETITIONS:-5}
mkdir -p "$OUT"

interleaved() {
    local program=$1 name=$2
    uptime >"$OUT/$name.load"
    "$BUILD/bench/$program" --benchmark_repetitions="$REPETITIONS" --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_out="$OUT/$name.json" --benchmark_out_format=json \
        >"$OUT/$name.txt" 2>&1
    uptime >>"$OUT/$name.load"
}

interleaved RTMPPlayersPerCoreBench players
interleaved RelayFanOutBench fanout

: >"$OUT/memory.txt"
export QVX_BENCH_FIXED_MMAP=1
for row in RelayServerRTMPGuests RelayServerHTTPFLVGuests RelayServerRTMPLiveViewers NginxRTMPPlayers; do
    for n in 10 100 500; do
        "$BUILD/bench/RTMPPlayersPerCoreBench" --benchmark_filter="^BM_$row/$n/" --benchmark_min_time=1 \
            2>/dev/null | grep '^BM_' >>"$OUT/memory.txt"
    done
done
for n in 1 10 100; do
    "$BUILD/bench/RelayFanOutBench" --benchmark_filter="^BM_RelayServerMediaFanOut/$n/" --benchmark_min_time=1 \
        2>/dev/null | grep '^BM_' >>"$OUT/memory.txt"
done
echo "results in $OUT"
