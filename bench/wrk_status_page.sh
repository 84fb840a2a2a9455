#!/usr/bin/env bash
# Requests per second of the relay server's status page ("/") against nginx serving the same bytes,
# measured with wrk on loopback inside a network namespace of its own (nothing leaves the machine, and
# the program's fixed ports cannot collide with anything running here).
#
#   bench/wrk_status_page.sh [PROGRAM]     (default build/run/app/qvx-configurator; needs root)
#
# The program runs headless with its one polling thread; nginx runs one worker process on another
# loopback port, with access logging off, serving a copy of the page fetched first with curl. Both are
# measured with the same wrk run (WRK_ARGS, default "-t2 -c50 -d5s"); the ratio is program / nginx.
set -euo pipefail

PROGRAM=${1:-build/run/app/qvx-configurator}
WRK_ARGS=${WRK_ARGS:-"-t2 -c50 -d5s"}
PROGRAM_PORT=12654  # the relay server's TCP port, fixed by the program
NGINX_PORT=18080

if [[ "${QVX_BENCH_IN_NETNS:-}" != 1 ]]; then
    for tool in wrk nginx curl unshare ip; do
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
cleanup() {
    [[ -n "$program_pid" ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
    [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Polls `url` every 50 ms for at most 20 s.
wait_for_page() {
    for _ in $(seq 400); do
        curl -s -o /dev/null --max-time 1 "$1" && return 0
        sleep 0.05
    done
    echo "no answer from $1" >&2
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

mkdir -p "$work/data" "$work/www"
"$PROGRAM" --view headless --listen 127.0.0.1 --data-root "$work/data" >"$work/program.log" 2>&1 &
program_pid=$!
wait_for_page "http://127.0.0.1:$PROGRAM_PORT/"
curl -s --max-time 5 -o "$work/www/index.html" "http://127.0.0.1:$PROGRAM_PORT/"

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
        index index.html;
    }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
wait_for_page "http://127.0.0.1:$NGINX_PORT/"
cmp -s "$work/www/index.html" <(curl -s --max-time 5 "http://127.0.0.1:$NGINX_PORT/") ||
    { echo "nginx does not serve the same bytes" >&2; exit 1; }

echo "status page: $(wc -c <"$work/www/index.html") bytes; wrk $WRK_ARGS"
program_rps=$(measure "http://127.0.0.1:$PROGRAM_PORT/")
nginx_rps=$(measure "http://127.0.0.1:$NGINX_PORT/")
echo "qvx-configurator: $program_rps requests/s"
echo "nginx:            $nginx_rps requests/s"
awk -v p="$program_rps" -v n="$nginx_rps" 'BEGIN { if (n > 0) printf "ratio program/nginx: %.3f\n", p / n }'
