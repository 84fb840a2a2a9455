#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program (bench/*Bench.cpp) once, then the side-by-
# side rows (HTTP serving and idle conversations against nginx, players against nginx's RTMP module,
# the XML relay against pugixml) again with interleaved repetitions on one core and prints their
# tables of ratios (bench/ratio_table.py: medians, relay server / peer, below 1 = cheaper).
#   QVX_BENCH_CORE    the core both sides are pinned to for the ratio rows (default 5)
#   QVX_BENCH_REPEAT  repetitions of each ratio row (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh packages-bench.txt
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_TESTS=OFF
cmake --build "$build" -j "${QVX_JOBS:-$(nproc)}"
for b in "$build"/bench/*Bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" "$@"
done

# One program's side-by-side rows again, interleaved, both sides on one core; its table of ratios.
#   ratio_rows PROGRAM "COUNTER..." [ratio_table.py options]
ratio_rows() {
    local program="$build/bench/$1" counters=$2 counter
    shift 2
    [ -x "$program" ] || return 0
    local results
    results=$(mktemp /tmp/qvx-bench-ratios.XXXXXX.json)
    echo "== ratios: $(basename "$program") (core ${QVX_BENCH_CORE:-5}; $(uptime | sed 's/.*load/load/'))"
    taskset -c "${QVX_BENCH_CORE:-5}" "$program" --benchmark_repetitions="${QVX_BENCH_REPEAT:-5}" \
        --benchmark_enable_random_interleaving=true --benchmark_out="$results" --benchmark_out_format=json \
        >/dev/null 2>&1 || true
    for counter in $counters; do python3 bench/ratio_table.py "$results" "$counter" "$@"; done
    rm -f "$results"
}

# Status page, small and large stored files, idle conversations: against nginx.
ratio_rows HTTPServingBench "cpu_us_per_request resident_bytes_per_conversation"
# RTMP and HTTP-FLV players of one 2 Mbit/s stream: both against nginx's RTMP module (it has no HTTP-FLV).
ratio_rows RTMPPlayersPerCoreBench cpu_us_per_player_media_s --pair RTMPGuests=RTMPPlayers \
    --pair HTTPFLVGuests=RTMPPlayers
# XML status messages relayed from a device to its monitors: against a minimal pugixml relay.
ratio_rows XMLRelayBench cpu_us_per_message --peer Pugixml
