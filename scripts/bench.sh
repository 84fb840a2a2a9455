#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program (bench/*Bench.cpp) once, then the side-by-
# side rows against nginx (bench/HTTPServingBench) again with interleaved repetitions on one core and
# prints their table of ratios (bench/ratio_table.py: medians, relay server / nginx, below 1 = cheaper).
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

serving="$build/bench/HTTPServingBench"
if [ -x "$serving" ]; then
    results=$(mktemp /tmp/qvx-bench-ratios.XXXXXX.json)
    echo "== ratios against nginx (core ${QVX_BENCH_CORE:-5}; $(uptime | sed 's/.*load/load/'))"
    taskset -c "${QVX_BENCH_CORE:-5}" "$serving" --benchmark_repetitions="${QVX_BENCH_REPEAT:-5}" \
        --benchmark_enable_random_interleaving=true --benchmark_out="$results" --benchmark_out_format=json \
        >/dev/null 2>&1 || true
    python3 bench/ratio_table.py "$results"
    python3 bench/ratio_table.py "$results" resident_bytes_per_conversation
    rm -f "$results"
fi
