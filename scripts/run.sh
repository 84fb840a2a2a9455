#!/usr/bin/env bash
# Builds the utility and runs it: the relay server starts inside it in Local Server mode (TCP 12654,
# UDP 12655); when those ports are taken it becomes a device of the server that holds them. Every
# argument is passed to the program (--help lists its options).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/run
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_SANITIZE=OFF -DQVX_TSAN=OFF \
    -DQVX_BUILD_TESTS=OFF -DQVX_BUILD_FUZZ=OFF -DQVX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${QVX_JOBS:-$(nproc)}" --target qvx-configurator
exec "$build/app/qvx-configurator" "$@"
