#!/usr/bin/env python3
"""The server's costs measured from outside: the program (qvx-configurator) and its peer (nginx, with
its RTMP module for players) each pinned to the same single core, the load generators on the other
cores, interleaved repetitions, medians. Cost = the serving process's CPU per unit of work; a ratio
is ours / peer's (below 1: ours is cheaper). In each repetition the rows come in a random order and
the sides of a row run one right after the other, the core's speed (a fixed loop's time) taken before,
between and after them; a short row whose core changed speed meanwhile is measured again (the host
moves this machine's cores between processors of different speeds every few seconds to minutes). The
light players rows run their sides at once: on this virtual machine the same work is charged up to
five times the processor time in episodes of seconds to minutes (the core's softirq time grows with
it), which sides measured one after the other meet apart.

    bench/server_costs.py [--program PATH | --program NAME=PATH ...] [--rows players,http,accept,rest]
                          [--repeat 5] [--seconds 20] [--core 5] [--out results.json]
    bench/server_costs.py --report results.json

Rows:
  players  N players (10, 100, 500, 1000) of one 2 Mbit/s, 25 fps, 1-s GOP H.264 + 64 kbit/s AAC-LC
           device stream (RTSP players: the video alone), each its own TCP connection reading and
           parsing every frame of both tracks (PlayersLoadBench): HTTP-FLV and
           RTMP against nginx-rtmp's RTMP players, RTSP over TCP against our own HTTP-FLV; CPU per
           player-second over the window, resident growth per player, and how often a second the
           players' four reading threads slept and were woken by the server's writes (each wake-up is
           paid in the server's kernel time). The sides of a row of at most --together players (10)
           run at the same time, each in a network namespace of its own, all on the same core.
  http     wrk -t2 -c64 -d10s, keep-alive: a 4 KiB stored file ("/SoftwareUpdates/small.bin") and
           the status page "/" (nginx serves the same bytes from a file): CPU per request.
  accept   N idle conversations held (100, 1000, 5000, 10000), then 100 rounds of 50 new
           connections (the last of each round asks for "/"), closed again: CPU per accept.
  rest     the program alone, nothing connected, 60 s: CPU per minute, wake-ups (context switches)
           per second, and the time from start to listening.

The program listens on fixed ports, so the script runs itself in a network namespace of its own
(unshare -n; root). Several --program NAME=PATH (e.g. before=... after=...) are measured in the same
interleaved runs, each against the same peer runs.
"""
import argparse
import json
import os
import random
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PROGRAM_PORT = 12654
NGINX_PORT = 18080
SMALL_FILE_BYTES = 4096
PLAYER_COUNTS = (10, 100, 500, 1000)
HELD_COUNTS = (100, 1000, 5000, 10000)
ACCEPT_ROUNDS, ACCEPTS_PER_ROUND = 100, 50
SPEED_SPREAD, GROUP_RETRIES, RETRIED_ROWS = 1.15, 2, ("http", "accept")
TOGETHER_PLAYERS = 10


def log(text):
    print(text, file=sys.stderr, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def sum_over_threads(pid, name, read):
    """`read(text)` of /proc/PID/task/TID/`name`, summed over the process's threads (a thread that
    ends meanwhile counts 0)."""
    total = 0
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/{name}") as f:
                total += read(f.read())
        except (OSError, ValueError, IndexError):
            pass
    return total


def cpu_seconds(pid):
    """CPU of every thread of `pid` (schedstat, nanoseconds)."""
    return sum_over_threads(pid, "schedstat", lambda text: int(text.split()[0])) / 1e9


def context_switches(pid):
    """Voluntary and forced context switches of every thread of `pid`: its wake-ups."""
    return sum_over_threads(pid, "status", lambda text: sum(int(line.split()[1]) for line in text.splitlines()
                                                            if "ctxt_switches:" in line))


def core_loop_ms(core, loops=3):
    """How fast `core` runs now: the median wall time of a fixed loop pinned to it (ms). Taken beside
    each run, it tells a slow period of the machine (the virtual machine's core slowed from outside)
    from a cost of the server's own."""
    previous = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {core})
    try:
        times = []
        for _ in range(loops):
            start = time.perf_counter()
            total = 0
            for i in range(200_000):
                total += i * i
            times.append((time.perf_counter() - start) * 1000)
        return statistics.median(times)
    finally:
        os.sched_setaffinity(0, previous)


def other_cores(core):
    cores = sorted(os.sched_getaffinity(0) - {core})
    return cores or [core]


def wait_for_port(port, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.001)
    return False


def http_get(port, path, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.search(rb"Content-Length: (\d+)", head)
    return body[: int(match.group(1))] if match else body


class Program:
    """The program under test, headless on 127.0.0.1 in a folder of its own, pinned to `core`."""

    def __init__(self, path, core):
        self.dir = tempfile.mkdtemp(prefix="qvx-costs-program-")
        os.makedirs(f"{self.dir}/data/SoftwareUpdates")
        with open(f"{self.dir}/data/SoftwareUpdates/small.bin", "wb") as f:
            f.write(bytes((i * 131 + 7) & 0xFF for i in range(SMALL_FILE_BYTES)))
        access = f"{self.dir}/access.xml"
        with open(access, "w") as f:
            f.write("<Access DefaultLevel='6'><Device ID='3101' Password='secret'/></Access>")
        os.chmod(access, 0o600)
        self.log = open(f"{self.dir}/program.log", "w")
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            ["taskset", "-c", str(core), path, "--view", "headless", "--listen", "127.0.0.1",
             "--access-file", access, "--data-root", f"{self.dir}/data"],
            stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for_port(PROGRAM_PORT):
            self.stop()
            raise RuntimeError(f"{path} did not listen")
        self.listening_ms = (time.monotonic() - self.started) * 1000
        self.pid = self.process.pid
        self.port = PROGRAM_PORT

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class NginxHTTP:
    """nginx, one foreground worker pinned to `core`, serving `files` (name -> bytes)."""

    def __init__(self, core, files):
        self.dir = tempfile.mkdtemp(prefix="qvx-costs-nginx-")
        for name, data in files.items():
            with open(f"{self.dir}/{name}", "wb") as f:
                f.write(data)
        d = self.dir
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(
                f"daemon off; master_process off; worker_rlimit_nofile 30000;\npid {d}/nginx.pid;\n"
                f"error_log {d}/error.log;\nevents {{ worker_connections 25000; }}\n"
                f"http {{\n access_log off;\n sendfile on;\n tcp_nopush on;\n default_type text/html;\n"
                f" keepalive_requests 1000000;\n client_body_temp_path {d};\n proxy_temp_path {d};\n"
                f" fastcgi_temp_path {d};\n uwsgi_temp_path {d};\n scgi_temp_path {d};\n"
                f" server {{\n  listen 127.0.0.1:{NGINX_PORT} backlog=4096;\n  root {d};\n"
                f"  index index.html;\n  location /SoftwareUpdates/ {{ alias {d}/; }}\n }}\n}}\n")
        self.process = subprocess.Popen(["taskset", "-c", str(core), "nginx", "-p", d, "-e", f"{d}/error.log",
                                         "-c", f"{d}/nginx.conf"])
        if not wait_for_port(NGINX_PORT):
            self.stop()
            raise RuntimeError("nginx did not listen")
        self.pid = self.process.pid
        self.port = NGINX_PORT

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def serve(side, programs, core):
    """Starts `side` ("nginx" or a program name) for the HTTP rows; returns the running server."""
    if side in programs:
        return Program(programs[side], core)
    probe = Program(next(iter(programs.values())), core)  # the status page's bytes, for nginx
    try:
        page = http_get(probe.port, "/")
    finally:
        probe.stop()
    small = bytes((i * 131 + 7) & 0xFF for i in range(SMALL_FILE_BYTES))
    return NginxHTTP(core, {"index.html": page, "small.bin": small})


def players_command(options, programs, side, kind, count):
    binary = os.path.join(options.build, "bench", "PlayersLoadBench")
    server = "nginx" if side == "nginx" else programs[side]
    return [binary, "--server", server, "--kind", kind, "--players", str(count), "--seconds",
            str(options.seconds), "--warmup", str(options.warmup), "--settle", str(options.settle),
            "--core", str(options.core)]


def players_figures(returncode, stdout, stderr, count):
    line = stdout.strip().splitlines()[-1] if stdout.strip() else ""
    if not line.startswith("{"):
        raise RuntimeError(f"PlayersLoadBench failed ({returncode}): {stderr.strip()[-300:]}")
    figures = json.loads(line)
    row = {"cost": figures["cpu_us_per_player_s"], "memory": figures["rss_kib_per_player"],
           "kept_up": figures["kept_up"], "players": count, "detail": figures}
    if figures.get("reader_wakeups_per_s") is not None:
        row["wakeups"] = figures["reader_wakeups_per_s"]
    return row


def run_players(options, programs, side, kind, count):
    result = subprocess.run(players_command(options, programs, side, kind, count), capture_output=True,
                            text=True, timeout=options.seconds + 300)
    return players_figures(result.returncode, result.stdout, result.stderr, count)


def run_players_together(options, programs, group):
    """Every side of a light players row at once, each in a network namespace of its own (the program
    listens on fixed ports), all pinned to the same core: each needs a few hundredths of it, so they
    hardly meet there, and every side's window meets the same machine (see the module's comment on
    the episodes). Returns each case's figures (or {"failed": ...}), in the group's order."""
    started = []
    for case in group:
        command = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
        command += players_command(options, programs, *case[1:])
        started.append(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    out = []
    for case, process in zip(group, started):
        try:
            stdout, stderr = process.communicate(timeout=options.seconds + 300)
            out.append(players_figures(process.returncode, stdout, stderr, case[3]))
        except Exception as error:  # a failed run is recorded and left out of the medians
            process.kill()
            log(f"  failed: {' '.join(map(str, case))}: {error}")
            out.append({"failed": str(error)})
    return out


def run_http(options, programs, side, path):
    server = serve(side, programs, options.core)
    try:
        http_get(server.port, path)  # warm
        cores = ",".join(map(str, other_cores(options.core)))
        before = cpu_seconds(server.pid)
        report = subprocess.run(["taskset", "-c", cores, "wrk", "-t2", "-c64", f"-d{options.http_seconds}s",
                                 f"http://127.0.0.1:{server.port}{path}"], capture_output=True, text=True).stdout
        cpu = cpu_seconds(server.pid) - before
    finally:
        server.stop()
    match = re.search(r"(\d+) requests in", report)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", report)
    if not match or int(match.group(1)) == 0:
        raise RuntimeError(f"wrk failed: {report[-300:]}")
    requests = int(match.group(1))
    return {"cost": cpu * 1e6 / requests, "requests": requests, "errors": errors.group(0) if errors else ""}


def accept_rounds(port):
    """The accept row's work: ACCEPT_ROUNDS rounds of ACCEPTS_PER_ROUND new connections, the last of
    each round asking for "/" (all of the round's were accepted before its answer), closed again."""
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    for _ in range(ACCEPT_ROUNDS):
        fresh = [socket.create_connection(("127.0.0.1", port)) for _ in range(ACCEPTS_PER_ROUND)]
        fresh[-1].sendall(request)
        if not fresh[-1].recv(65536).startswith(b"HTTP/1.1 200"):
            raise RuntimeError("no answer to the round's request")
        for s in fresh:
            s.close()


def run_accept(options, programs, side, held_count):
    server = serve(side, programs, options.core)
    held = []
    try:
        for _ in range(held_count):
            held.append(socket.create_connection(("127.0.0.1", server.port)))
        http_get(server.port, "/")  # every held one was accepted before this one
        time.sleep(0.2)
        before = cpu_seconds(server.pid)
        accept_rounds(server.port)
        time.sleep(0.2)  # the server has dropped what was closed
        cpu = cpu_seconds(server.pid) - before
    finally:
        for s in held:
            s.close()
        server.stop()
    return {"cost": cpu * 1e6 / (ACCEPT_ROUNDS * ACCEPTS_PER_ROUND)}


def run_rest(options, programs, side):
    program = Program(programs[side], options.core)
    try:
        time.sleep(5)
        cpu, switches = cpu_seconds(program.pid), context_switches(program.pid)
        time.sleep(options.rest_seconds)
        cpu = cpu_seconds(program.pid) - cpu
        switches = context_switches(program.pid) - switches
    finally:
        program.stop()
    return {"cost": cpu * 1000 * 60 / options.rest_seconds, "wakeups_per_s": switches / options.rest_seconds,
            "listening_ms": program.listening_ms}


def cases(options, programs):
    sides = list(programs) + ["nginx"]
    rows = options.rows.split(",")
    out = []
    if "players" in rows:
        for count in options.players:
            for side in sides:
                for kind in (["rtmp"] if side == "nginx" else options.kinds):
                    out.append(("players", side, kind, count))
    if "http" in rows:
        for side in sides:
            for path in ("/SoftwareUpdates/small.bin", "/"):
                out.append(("http", side, path))
    if "accept" in rows:
        for count in options.held:
            for side in sides:
                out.append(("accept", side, count))
    return out


def side_by_side(todo):
    """`todo` as groups, one a row (same row, same N or path), in a random order, each group's sides in
    a random order: the sides of a row run one right after the other. The host moves this virtual
    machine's cores between faster and slower processors every few seconds to minutes (the same fixed
    loop takes 1.6 times as long on some); sides measured far apart in a repetition can meet different
    processors, side by side they meet the same one more often."""
    groups = {}
    for case in todo:
        key = (case[0],) + tuple(case[3:] if case[0] == "players" else case[2:])
        groups.setdefault(key, []).append(case)
    order = list(groups.values())
    random.shuffle(order)
    for group in order:
        random.shuffle(group)
    return order


def measure_group(options, programs, group, repetition, results):
    """Runs one row's sides side by side, the core's speed taken before, between and after them. If
    the core's speed moved by more than SPEED_SPREAD meanwhile, the sides met different processors:
    the group's runs are kept in the results marked "discarded" (left out of the medians) and the
    group runs again, up to GROUP_RETRIES times; the last try is kept whatever it met. Only the rows
    short enough to fit between two moves are tried again (RETRIED_ROWS: seconds a side); a players
    row (half a minute a side) nearly always meets a move, and its runs are kept with their speeds;
    a light one (at most --together players) runs its sides at once instead (run_players_together)."""
    runners = {"players": run_players, "http": run_http, "accept": run_accept}
    if group[0][0] == "players" and group[0][3] <= options.together:
        speed = core_loop_ms(options.core)
        log(f"[{repetition + 1}/{options.repeat}] players together {group[0][3]}: "
            f"{', '.join(' '.join(case[1:3]) for case in group)} (load {load_average()}; core loop {speed:.1f} ms)")
        together = run_players_together(options, programs, group)
        after = core_loop_ms(options.core)
        for case, figures in zip(group, together):
            figures["core_loop_ms"] = [round(speed, 2), round(after, 2)]
            figures["together"] = True
            results["runs"].append({"case": list(case), "repetition": repetition, **figures})
        return
    retries = GROUP_RETRIES if group[0][0] in RETRIED_ROWS else 0
    for attempt in range(retries + 1):
        speeds = [core_loop_ms(options.core)]
        runs = []
        for case in group:
            log(f"[{repetition + 1}/{options.repeat}] {' '.join(map(str, case))} (load {load_average()}; "
                f"core loop {speeds[-1]:.1f} ms)")
            try:
                figures = runners[case[0]](options, programs, *case[1:])
            except Exception as error:  # a failed run is recorded and left out of the medians
                log(f"  failed: {error}")
                figures = {"failed": str(error)}
            speeds.append(core_loop_ms(options.core))
            figures["core_loop_ms"] = [round(speeds[-2], 2), round(speeds[-1], 2)]
            runs.append({"case": list(case), "repetition": repetition, **figures})
        spread = max(speeds) / min(speeds)
        if spread > SPEED_SPREAD and attempt < retries:
            log(f"  the core's speed moved {spread:.2f} times during the row ({', '.join(f'{x:.1f}' for x in speeds)} ms): "
                "measured again")
            for run in runs:
                run["discarded"] = f"core speed moved {spread:.2f} times"
            results["runs"].extend(runs)
            continue
        results["runs"].extend(runs)
        return


def measure(options, programs):
    results = {"load": [load_average()], "core": options.core, "programs": programs, "runs": []}
    for repetition in range(options.repeat):
        for group in side_by_side(cases(options, programs)):
            measure_group(options, programs, group, repetition, results)
            if options.out:
                with open(options.out, "w") as f:
                    json.dump(results, f, indent=1)
    if "rest" in options.rows.split(","):
        for repetition in range(options.rest_repeat):
            for side in programs:
                log(f"rest {side} (load {load_average()})")
                results["runs"].append({"case": ["rest", side], **run_rest(options, programs, side)})
    results["load"].append(load_average())
    if options.out:
        with open(options.out, "w") as f:
            json.dump(results, f, indent=1)
    return results


def report(results):
    runs = [r for r in results["runs"] if "failed" not in r and "discarded" not in r]
    failed = [r for r in results["runs"] if "failed" in r and "discarded" not in r]
    discarded = [r for r in results["runs"] if "discarded" in r]

    def median(case, key="cost"):
        values = [r[key] for r in runs if r["case"] == list(case) and key in r]
        return (statistics.median(values), len(values)) if values else (None, 0)

    def ratio(a, b):
        return f"{a / b:.2f}" if a is not None and b else "-"

    def fmt(value, digits=1):
        return "-" if value is None else f"{value:.{digits}f}"

    def speeds(case):
        """The range of the core's speed (fixed loop, ms) around `case`'s kept runs."""
        values = [x for r in runs if r["case"] == list(case) for x in r.get("core_loop_ms", [])]
        return f"{min(values):.1f}-{max(values):.1f}" if values else "-"

    programs = list(results["programs"])
    print(f"Server costs, both sides on core {results['core']}; load {results['load'][0]} -> {results['load'][-1]}; "
          "medians of interleaved runs (n = runs); ratio = ours / peer")
    counts = sorted({r["case"][3] for r in runs if r["case"][0] == "players"})
    for program in programs:
        label = f" [{program}]" if len(programs) > 1 else ""
        if counts:
            print(f"\nPlayers{label}: CPU us per player-second (ours / nginx-rtmp RTMP), resident KiB per player")
            print(f"{'row':<26}" + "".join(f"{'N=' + str(c):>22}" for c in counts))
            for kind, title in (("flv", "HTTP-FLV vs nginx-rtmp"), ("rtmp", "RTMP vs nginx-rtmp")):
                cells = []
                for c in counts:
                    ours, n = median(("players", program, kind, c))
                    peer, m = median(("players", "nginx", "rtmp", c))
                    cells.append(f"{ratio(ours, peer)} ({fmt(ours)}/{fmt(peer)})")
                print(f"{title:<26}" + "".join(f"{cell:>22}" for cell in cells))
            cells = []
            for c in counts:
                rtsp, _ = median(("players", program, "rtsp", c))
                flv, _ = median(("players", program, "flv", c))
                cells.append(f"{ratio(rtsp, flv)} ({fmt(rtsp)}/{fmt(flv)})")
            print(f"{'RTSP/TCP vs our HTTP-FLV':<26}" + "".join(f"{cell:>22}" for cell in cells))
            for kind, title in (("flv", "memory HTTP-FLV KiB"), ("rtmp", "memory RTMP KiB"), ("rtsp", "memory RTSP KiB")):
                cells = [fmt(median(("players", program, kind, c), "memory")[0]) for c in counts]
                print(f"{title:<26}" + "".join(f"{cell:>22}" for cell in cells))
            cells = [fmt(median(("players", "nginx", "rtmp", c), "memory")[0]) for c in counts]
            print(f"{'memory nginx-rtmp KiB':<26}" + "".join(f"{cell:>22}" for cell in cells))
            cells = [f"{speeds(('players', program, 'flv', c))} / {speeds(('players', 'nginx', 'rtmp', c))}"
                     for c in counts]
            print(f"{'core loop ms FLV / nginx':<26}" + "".join(f"{cell:>22}" for cell in cells))
            woken = ((program, "flv", "readers woken/s HTTP-FLV"), (program, "rtmp", "readers woken/s RTMP"),
                     (program, "rtsp", "readers woken/s RTSP"), ("nginx", "rtmp", "readers woken/s nginx"))
            for side, kind, title in woken:
                cells = [fmt(median(("players", side, kind, c), "wakeups")[0], 0) for c in counts]
                if any(cell != "-" for cell in cells):
                    print(f"{title:<26}" + "".join(f"{cell:>22}" for cell in cells))
            kept = [r for r in runs if r["case"][0] == "players" and r["case"][1] == program]
            short = [r for r in kept if r["kept_up"] < r["players"]]
            print(f"every player got every frame in order: {len(kept) - len(short)} of {len(kept)} runs"
                  + "".join(f"; {' '.join(map(str, r['case'][2:]))}: {r['kept_up']} kept up" for r in short))
        http = [(p, t) for p, t in (("/SoftwareUpdates/small.bin", "small stored file (4 KiB)"), ("/", "status page /"))
                if median(("http", program, p))[1]]
        if http:
            print(f"\nHTTP{label} (wrk -t2 -c64, keep-alive): CPU us per request")
            for path, title in http:
                ours, n = median(("http", program, path))
                peer, m = median(("http", "nginx", path))
                print(f"{title:<26} {ratio(ours, peer):>6}   ({fmt(ours, 2)} / {fmt(peer, 2)}, n={n}/{m}; core loop "
                      f"{speeds(('http', program, path))} / {speeds(('http', 'nginx', path))} ms)")
        held = sorted({r["case"][2] for r in runs if r["case"][0] == "accept"})
        if held:
            print(f"\nAccept with N idle held{label}: CPU us per accept")
            for c in held:
                ours, n = median(("accept", program, c))
                peer, m = median(("accept", "nginx", c))
                print(f"{'N=' + str(c):<26} {ratio(ours, peer):>6}   ({fmt(ours, 2)} / {fmt(peer, 2)}, n={n}/{m}; core loop "
                      f"{speeds(('accept', program, c))} / {speeds(('accept', 'nginx', c))} ms)")
        rest, n = median(("rest", program))
        if n:
            wake, _ = median(("rest", program), "wakeups_per_s")
            start, _ = median(("rest", program), "listening_ms")
            print(f"\nAt rest{label}: {fmt(rest)} ms of CPU a minute, {fmt(wake)} wake-ups a second, "
                  f"{fmt(start, 0)} ms from start to listening (n={n})")
    if discarded:
        print(f"\nruns measured again because the core's speed moved during their row: {len(discarded)}")
    if failed:
        print(f"\nfailed runs: {len(failed)}: " + "; ".join(f"{' '.join(map(str, r['case']))}: {r['failed'][:80]}"
                                                        for r in failed))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--rows", default="players,http,accept,rest")
    parser.add_argument("--repeat", type=int, default=int(os.environ.get("QVX_BENCH_REPEAT", "5")))
    parser.add_argument("--rest-repeat", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--settle", type=int, default=8)
    parser.add_argument("--http-seconds", type=int, default=10)
    parser.add_argument("--rest-seconds", type=int, default=60)
    parser.add_argument("--players", default=",".join(map(str, PLAYER_COUNTS)))
    parser.add_argument("--kinds", default="flv,rtmp,rtsp")
    parser.add_argument("--together", type=int, default=TOGETHER_PLAYERS,
                        help="players rows of at most this many players run every side at once")
    parser.add_argument("--held", default=",".join(map(str, HELD_COUNTS)))
    parser.add_argument("--core", type=int, default=int(os.environ.get("QVX_BENCH_CORE", "5")))
    parser.add_argument("--out")
    parser.add_argument("--report")
    options = parser.parse_args()
    if options.report:
        with open(options.report) as f:
            report(json.load(f))
        return 0
    options.players = [int(x) for x in options.players.split(",") if x]
    options.held = [int(x) for x in options.held.split(",") if x]
    options.kinds = options.kinds.split(",")
    programs = {}
    for i, item in enumerate(options.program or [os.path.join(options.build, "app", "qvx-configurator")]):
        name, _, path = item.rpartition("=") if "=" in item else (f"program{i + 1}" if len(options.program) > 1
                                                                   else "ours", "", item)
        programs[name] = os.path.abspath(path)
    if os.environ.get("QVX_BENCH_IN_NETNS") != "1":
        os.environ["QVX_BENCH_IN_NETNS"] = "1"
        os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    os.sched_setaffinity(0, other_cores(options.core))  # the load generators keep off the serving core
    results = measure(options, programs)
    report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
