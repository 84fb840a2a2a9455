"""The relay server's packet pool follows the command line: started with --packet-pool-size 300, the
pool page on this machine lists 300 packets (used plus available, one table row each).

Usage: packet_pool.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import re
import subprocess
import sys

from programtest import OutputReader, check, main, program_env, run, stop, tcp_listening, wait_until

POOL = 300


def body():
    program, work = sys.argv[1], sys.argv[2]
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data"),
                                "--packet-pool-size", str(POOL), "--packet-reserve-margin", "8"],
                               stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
    out = OutputReader(process.stdout.fileno())
    try:
        out.wait_for("Config: http://")
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        page = run(["curl", "-s", "-m", "5", "http://127.0.0.1:12654/debug/binarypacketspool"]).stdout
        counts = re.search(r"Used: (\d+); Available: (\d+)", page)
        check(counts is not None, "no pool counts on the page: %r" % page[:300])
        check(int(counts.group(1)) + int(counts.group(2)) == POOL, "pool is not %d packets: %s" % (POOL, counts.group(0)))
        rows = page.count("<tr><td>")
        check(rows == POOL, "the page lists %d packets, not %d" % (rows, POOL))
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
