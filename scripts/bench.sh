#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program (bench/*Bench.cpp) once, then the side-by-
# side rows again with interleaved repetitions on one core and prints their tables of ratios (medians,
# ours / peer, below 1 = cheaper): the program's costs measured from outside (bench/server_costs.py:
# players against nginx-rtmp, RTSP players against our HTTP-FLV, small files, the status page and
# accepting against nginx, the program at rest), then the in-process rows (bench/ratio_table.py: the
# large stored file and idle conversations against nginx, the XML relay against pugixml).
#   QVX_BENCH_CORE    the core both sides are pinned to for the ratio rows (default 5)
#   QVX_BENCH_REPEAT  repetitions of each ratio row (default 5)
#   QVX_BENCH_COSTS   options for bench/server_costs.py (e.g. "--seconds 10 --rows players")
#   QVX_BENCH_OUT     the folder the raw runs are written to, outside the repository by default
#                     ($XDG_CACHE_HOME/qvx-bench, else ~/.cache/qvx-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh packages-test.txt packages-bench.txt
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_TESTS=OFF
cmake --build "$build" -j "${QVX_JOBS:-$(nproc)}"
for b in "$build"/bench/*Bench; do
    [ -x "$b" ] || continue
    # The players' load generator runs under bench/server_costs.py below; the one-core run takes its
    # own options.
    case "$(basename "$b")" in PlayersLoadBench | PlayersOneCoreRunBench) continue ;; esac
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

# The program measured from outside, in a network namespace of its own (needs root): every row of
# bench/server_costs.py, its raw runs kept in QVX_BENCH_OUT/server-costs-DATE.json.
out=${QVX_BENCH_OUT:-${XDG_CACHE_HOME:-$HOME/.cache}/qvx-bench}
mkdir -p "$out"
costs="$out/server-costs-$(date -u +%Y%m%d-%H%M%S).json"
echo "== server costs ($(uptime | sed 's/.*load/load/')); raw runs: $costs"
# shellcheck disable=SC2086  # QVX_BENCH_COSTS is a list of options
python3 bench/server_costs.py --build "$build" --out "$costs" ${QVX_BENCH_COSTS:-}
# The large stored file and idle conversations (in-process, against nginx).
ratio_rows HTTPServingBench "cpu_us_per_request resident_bytes_per_conversation"
# XML status messages relayed from a device to its monitors: against a minimal pugixml relay.
ratio_rows XMLRelayBench cpu_us_per_message --peer Pugixml
