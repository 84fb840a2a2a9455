#!/usr/bin/env bash
# Builds the utility and runs it: the relay server starts inside it in Local Server mode (TCP 12654,
# UDP 12655); when those ports are taken it becomes a device of the server that holds them. Every
# argument is passed to the program (--help lists its options), except a first argument
# "--simulator[=N]": the coordinator simulator (tests/tools/wire_simulator.py) then plays a USB
# coordinator with N sensors (default 3) on a bus in a temporary folder, the program opens it with
# "--wire sim:FOLDER", and the simulator is stopped when the program ends.
# It installs only what building and running the program needs (scripts/packages.txt), and the
# window view's library (scripts/packages-window.txt) where there is a display.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
    scripts/install-deps.sh packages-window.txt
else
    scripts/install-deps.sh
fi
build=build/run
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVX_SANITIZE=OFF -DQVX_TSAN=OFF \
    -DQVX_BUILD_TESTS=OFF -DQVX_BUILD_FUZZ=OFF -DQVX_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${QVX_JOBS:-$(nproc)}" --target qvx-configurator

sensors=
case "${1:-}" in
    --simulator) sensors=3; shift ;;
    --simulator=*) sensors=${1#--simulator=}; shift ;;
esac
if [[ -z "$sensors" ]]; then
    exec "$build/app/qvx-configurator" "$@"
fi
[[ "$sensors" =~ ^[0-9]+$ ]] || { echo "--simulator takes a number of sensors" >&2; exit 2; }

bus=$(mktemp -d /tmp/qvx-bus.XXXXXX)
python3 tests/tools/wire_simulator.py --dir "$bus" --sensors "$sensors" --presence &
simulator=$!
trap 'kill "$simulator" 2>/dev/null; wait "$simulator" 2>/dev/null; rm -rf "$bus"' EXIT
for _ in $(seq 100); do  # at most 10 s for the simulator's bus to appear
    [[ -S "$bus/control.sock" ]] && break
    sleep 0.1
done
[[ -S "$bus/control.sock" ]] || { echo "the coordinator simulator did not start" >&2; exit 1; }
"$build/app/qvx-configurator" --wire "sim:$bus" "$@"
