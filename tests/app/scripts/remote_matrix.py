"""The return scenarios of remote_return.py side by side: each run is a server instance and a device
instance in network namespaces of their own (a fresh namespace per run, with its own bridge), all
started at once, so that the whole takes about as long as the longest run, not their sum.

Each RUN is TRANSPORT/ABSENCE[,ABSENCE...] (absences as remote_return.py takes them, one after the
other in that run), started COPIES times. Every run must print PASSED; the summary lines of every run
(how soon each absence was served again, what was told) are printed, and a failed run's output and
its instances' logs.

Usage: remote_matrix.py PROGRAM WORKDIR COPIES RUN... (as root; each run unshares its own
namespace)."""
import os
import subprocess
import sys
import time

from programtest import check, main

HERE = os.path.dirname(os.path.abspath(__file__))
# The longest run (its absences, the waits around them, start and stop) must end within this.
RUN_BOUND = 220
# Runs start this far apart, so that the programs' starts (their busiest seconds) do not all fall on
# the same moment of a small machine.
STAGGER = 1.0


def body():
    program, work, copies = sys.argv[1:4]
    runs = sys.argv[4:]
    check(runs, "no runs given")
    started = []
    for run in runs:
        transport, absences = run.split("/")
        for copy in range(int(copies)):
            name = "%s-%s-%d" % (transport, absences.replace(":", "").replace(",", "-"), copy)
            folder = os.path.join(work, name)
            os.makedirs(folder)
            # A namespace of its own with loopback up; the script makes its bridge and the device's
            # namespace inside it.
            script = ("ip link set lo up && exec timeout %d python3 remote_return.py '%s' '%s' %s %s" %
                      (RUN_BOUND, program, folder, transport, " ".join(absences.split(","))))
            log = open(os.path.join(folder, "run.txt"), "w")
            process = subprocess.Popen(["unshare", "-n", "sh", "-c", script], cwd=HERE, stdout=log,
                                       stderr=subprocess.STDOUT)
            started.append((name, folder, process, log))
            time.sleep(STAGGER)
    deadline = time.monotonic() + RUN_BOUND + 30
    failed = []
    for name, folder, process, log in started:
        try:
            code = process.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            process.kill()
            code = process.wait()
        log.close()
        with open(os.path.join(folder, "run.txt")) as f:
            text = f.read()
        for line in text.splitlines():
            if " served again " in line:
                print("%s: %s" % (name, line), flush=True)
        if code != 0 or "PASSED" not in text:
            failed.append(name)
            # The page requests' own connections (from 127.0.0.1 in the server's namespace) are left out.
            kept = "\n".join(line for line in text.splitlines() if 'Address="127.0.0.1"' not in line)
            print("---- %s failed (exit %d) ----\n%s" % (name, code, kept[-6000:]), flush=True)
    check(not failed, "%d of %d runs failed: %s" % (len(failed), len(started), ", ".join(failed)))


main(body)
