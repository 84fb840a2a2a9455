#!/usr/bin/env python3
"""What holding many silent conversations costs a server, and what an accept then costs.

    unshare -n python3 bench/held_idle_costs.py --program PATH [--side ours|nginx] [--held 10000]
                                                [--core 5] [--seconds 10]

Starts the program (or nginx serving the status page's bytes) pinned to `--core`, as
bench/server_costs.py does, opens `--held` connections and leaves them silent, then prints the
server's CPU per second over `--seconds` of that silence and, after it, the CPU per accept of the
accept row's 100 rounds of 50 connections (the last of each round asks for "/"), with how long the
rounds took: a server's background work over the conversations it holds is counted in that row for
as long as the rounds last. Run it from the cores the server is not pinned to (taskset), as root in
a network namespace of its own (the program listens on fixed ports).
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_costs  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--side", default="ours", choices=("ours", "nginx"))
    parser.add_argument("--held", type=int, default=10000)
    parser.add_argument("--core", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=10)
    options = parser.parse_args()
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False)
    server = server_costs.serve(options.side, {"ours": options.program}, options.core)
    held = []
    try:
        for _ in range(options.held):
            held.append(socket.create_connection(("127.0.0.1", server.port)))
        server_costs.http_get(server.port, "/")  # every held one was accepted before this one
        time.sleep(2)
        cpu, start = server_costs.cpu_seconds(server.pid), time.monotonic()
        time.sleep(options.seconds)
        idle = (server_costs.cpu_seconds(server.pid) - cpu) * 1000 / (time.monotonic() - start)
        cpu, start = server_costs.cpu_seconds(server.pid), time.monotonic()
        server_costs.accept_rounds(server.port)
        took = time.monotonic() - start
        time.sleep(0.2)  # as the accept row: the server has dropped what was closed
        accept = (server_costs.cpu_seconds(server.pid) - cpu) * 1e6 / (server_costs.ACCEPT_ROUNDS *
                                                                    server_costs.ACCEPTS_PER_ROUND)
    finally:
        for s in held:
            s.close()
        server.stop()
    print(f"{options.side}: {options.held} held: {idle:.2f} ms of CPU a second silent; "
          f"{accept:.2f} us an accept (the rounds took {took:.2f} s)")


if __name__ == "__main__":
    main()
