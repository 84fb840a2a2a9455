#!/usr/bin/env python3
"""Prints the table of cost ratios (relay server / peer) from a Google Benchmark JSON file.

    bench/ratio_table.py RESULTS.json [COUNTER]

Rows are paired by name: BM_RelayServer<Row>[/args] against BM_Nginx<Row>[/args]. Each side's figure
is the median of its repetitions of COUNTER (default cpu_us_per_request: the serving side's CPU per
request); a ratio below 1 means the relay server is cheaper.
"""
import json
import statistics
import sys


def main():
    path = sys.argv[1]
    counter = sys.argv[2] if len(sys.argv) > 2 else "cpu_us_per_request"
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
        peer = "BM_Nginx" + name[len("BM_RelayServer"):]
        if peer not in runs:
            continue
        ours = statistics.median(values)
        theirs = statistics.median(runs[peer])
        rows.append((name[len("BM_RelayServer"):], ours, theirs, len(values), len(runs[peer])))
    def order(row):
        name, _, arg = row[0].partition("/")
        return (name, int(arg) if arg.isdigit() else 0)

    rows.sort(key=order)
    print(f"{'row':<28} {'ours':>10} {'nginx':>10} {'ours/nginx':>10}   ({counter}, medians of n runs)")
    for row, ours, theirs, n_ours, n_theirs in rows:
        ratio = ours / theirs if theirs > 0 else float("nan")
        print(f"{row:<28} {ours:>10.2f} {theirs:>10.2f} {ratio:>10.2f}   n={n_ours}/{n_theirs}")


if __name__ == "__main__":
    main()
