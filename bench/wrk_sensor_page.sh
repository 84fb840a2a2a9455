#!/usr/bin/env bash
# Requests per second of a sensor page through the relay server (the device-interface web extension,
# a device command to the configuration device, its sensor pages, the answer back as web content)
# against nginx serving the same bytes, measured with wrk on loopback inside a network namespace of
# its own. The coordinator is the simulator (tests/tools/wire_simulator.py) with three sensors.
#
#   bench/wrk_sensor_page.sh [PROGRAM]     (default build/run/app/qvx-configurator; needs root)
#
# The page is the general parameters page of the first sensor (it does not change between requests);
# nginx runs one worker process with access logging off and serves a copy fetched first with curl.
# Both are measured with the same wrk run (WRK_ARGS, default "-t2 -c50 -d5s"); the ratio is
# program / nginx.
set -euo pipefail

PROGRAM=${1:-build/run/app/qvx-configurator}
WRK_ARGS=${WRK_ARGS:-"-t2 -c50 -d5s"}
PROGRAM_PORT=12654  # the relay server's TCP port, fixed by the program
NGINX_PORT=18080
SIMULATOR=$(dirname "$(realpath "$0")")/../tests/tools/wire_simulator.py

if [[ "${QVX_BENCH_IN_NETNS:-}" != 1 ]]; then
    for tool in wrk nginx curl unshare ip python3; do
        command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/packages.txt)" >&2; exit 2; }
    done
    [[ -x "$PROGRAM" ]] || { echo "no program at $PROGRAM: build the qvx-configurator target" >&2; exit 2; }
    PROGRAM=$(realpath "$PROGRAM")
    exec unshare -n env QVX_BENCH_IN_NETNS=1 bash "$0" "$PROGRAM"
fi

ip link set lo up
work=$(mktemp -d /tmp/qvx-wrk.XXXXXX)
program_pid=
nginx_pid=
simulator_pid=
cleanup() {
    [[ -n "$program_pid" ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
    [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    [[ -n "$simulator_pid" ]] && kill "$simulator_pid" 2>/dev/null && wait "$simulator_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Polls until `probe` (a command) succeeds, every 50 ms for at most 20 s.
wait_for() {
    for _ in $(seq 400); do
        "$@" && return 0
        sleep 0.05
    done
    echo "timed out: $*" >&2
    return 1
}

# Prints the "Requests/sec" figure of a wrk run against `url`; the whole report goes to stderr.
measure() {
    local report
    # shellcheck disable=SC2086  # WRK_ARGS is a list of options
    report=$(wrk $WRK_ARGS "$1")
    echo "$report" >&2
    echo "$report" | awk '/^Requests\/sec:/ { print $2 }'
}

mkdir -p "$work/data" "$work/www" "$work/bus"
python3 "$SIMULATOR" --dir "$work/bus" --sensors 3 --presence >"$work/simulator.log" 2>&1 &
simulator_pid=$!
wait_for test -S "$work/bus/control.sock"
"$PROGRAM" --view headless --listen 127.0.0.1 --data-root "$work/data" --wire "sim:$work/bus" \
    >"$work/program.log" 2>&1 &
program_pid=$!
wait_for grep -q "Config: " "$work/program.log"
device_id=$(grep -o 'Device ID: [0-9]*' "$work/program.log" | head -1 | awk '{ print $3 }')
base="http://127.0.0.1:$PROGRAM_PORT/DeviceInterface/$device_id/1"
list_has_sensors() { curl -s --max-time 2 "$base/main_devices" | grep -q 'edit_general_device?address='; }
wait_for list_has_sensors
address=$(curl -s --max-time 5 "$base/main_devices" | grep -o 'edit_general_device?address=[0-9]*' | head -1 |
          cut -d= -f2)
page="$base/edit_general_device?address=$address"
curl -s --max-time 5 -o "$work/www/sensor.html" "$page"
cmp -s "$work/www/sensor.html" <(curl -s --max-time 5 "$page") ||
    { echo "the sensor page changes between requests" >&2; exit 1; }

cat >"$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log off;
    default_type text/html;
    client_body_temp_path $work/client_body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $work/www;
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
nginx_up() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$NGINX_PORT/sensor.html"; }
wait_for nginx_up
cmp -s "$work/www/sensor.html" <(curl -s --max-time 5 "http://127.0.0.1:$NGINX_PORT/sensor.html") ||
    { echo "nginx does not serve the same bytes" >&2; exit 1; }

echo "sensor page: $(wc -c <"$work/www/sensor.html") bytes; wrk $WRK_ARGS"
program_rps=$(measure "$page")
nginx_rps=$(measure "http://127.0.0.1:$NGINX_PORT/sensor.html")
echo "qvx-configurator: $program_rps requests/s"
echo "nginx:            $nginx_rps requests/s"
awk -v p="$program_rps" -v n="$nginx_rps" 'BEGIN { if (n > 0) printf "ratio program/nginx: %.3f\n", p / n }'
