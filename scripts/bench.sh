#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark program (bench/*Bench.cpp) once.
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
