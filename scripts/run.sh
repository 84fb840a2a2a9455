#!/usr/bin/env bash
# Builds the utility and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/run
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_TESTS=OFF -DQVX_BUILD_BENCH=OFF
cmake --build "$build" -j "${QVX_JOBS:-$(nproc)}"
if [ ! -x "$build/app/qvx-configurator" ]; then
    echo "The utility is not built yet: only its libraries exist (see README, 'Where it falls short')." >&2
    exit 1
fi
exec "$build/app/qvx-configurator" "$@"
