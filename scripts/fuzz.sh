#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (plus AddressSanitizer and UBSan) and runs each one
# for a bounded time on a copy of its seed corpus: scripts/fuzz.sh [seconds per target] [target name].
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh packages-test.txt
command -v clang++ >/dev/null || { echo "clang++ is needed (scripts/packages-test.txt)" >&2; exit 1; }
seconds=${1:-60}
only=${2:-}
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_SANITIZE=ON \
    -DQVX_LIBFUZZER=ON -DQVX_BUILD_TESTS=OFF -DQVX_BUILD_BENCH=OFF
cmake --build "$build" -j "${QVX_JOBS:-$(nproc)}"
for target in "$build"/fuzz/*Fuzz; do
    name=$(basename "$target")
    [ -z "$only" ] || [ "$name" = "$only" ] || continue
    corpus_name=${name%Fuzz}
    work=$(mktemp -d)
    cp -r "fuzz/corpus/$corpus_name/." "$work/" 2>/dev/null || true
    echo "== $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -rss_limit_mb=2048 "$work"
    rm -rf "$work"
done
