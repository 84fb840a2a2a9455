#!/usr/bin/env python3
"""Prints the table of cost ratios (relay server / peer) from a Google Benchmark JSON file.

    bench/ratio_table.py RESULTS.json [COUNTER] [--peer NAME] [--pair ROW=PEER_ROW ...]

Rows are paired by name: BM_RelayServer<Row>[/args] against BM_<NAME><Row>[/args] (NAME defaults to
Nginx); --pair names a peer row of another name for one of ours (RTMPGuests=RTMPPlayers pairs
BM_RelayServerRTMPGuests/N with BM_NginxRTMPPlayers/N). Each side's figure is the median of its
repetitions of COUNTER (default cpu_us_per_request: the serving side's CPU per request); a ratio below
1 means the relay server is cheaper.
"""
import argparse
import json
import statistics


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("counter", nargs="?", default="cpu_us_per_request")
    parser.add_argument("--peer", default="Nginx")
    parser.add_argument("--pair", action="append", default=[])
    options = parser.parse_args()
    path, counter, peer_name = options.results, options.counter, options.peer
    pairs = dict(pair.split("=", 1) for pair in options.pair)
    with open(path) as f:
        report = json.load(f)
    runs = {}
    for run in report.get("benchmarks", []):
        if run.get("run_type") != "iteration" or counter not in run or run.get("error_occurred"):
            continue
        name = run.get("run_name", run["name"]).split("/min_time")[0].replace("/real_time", "")
        runs.setdefault(name, []).append(run[counter])
    rows = []
    for name, values in runs.items():
        if not name.startswith("BM_RelayServer"):
            continue
        row, slash, arguments = name[len("BM_RelayServer"):].partition("/")
        peer = "BM_" + peer_name + pairs.get(row, row) + slash + arguments
        if peer not in runs:
            continue
        ours = statistics.median(values)
        theirs = statistics.median(runs[peer])
        rows.append((name[len("BM_RelayServer"):], ours, theirs, len(values), len(runs[peer])))
    def order(row):
        name, _, arg = row[0].partition("/")
        return (name, int(arg) if arg.isdigit() else 0)

    rows.sort(key=order)
    theirs_label = peer_name.lower()
    print(f"{'row':<28} {'ours':>10} {theirs_label:>10} {'ours/' + theirs_label:>12}   ({counter}, medians of n runs)")
    for row, ours, theirs, n_ours, n_theirs in rows:
        ratio = ours / theirs if theirs > 0 else float("nan")
        print(f"{row:<28} {ours:>10.2f} {theirs:>10.2f} {ratio:>12.2f}   n={n_ours}/{n_theirs}")


if __name__ == "__main__":
    main()
