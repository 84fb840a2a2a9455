"""Start-up problems that used to leave the utility silently half-working: a UDP port 12655 held by
another program, and a data folder that exists but cannot be written. Each gives one clear message at
start, the program runs on (Local Server, TCP 12654 served) and the status page "/" says what will not
work.

Usage: start_problems.py PROGRAM WORKDIR (run inside a fresh network namespace, as root: the read-only
data folder is a read-only tmpfs in a mount namespace of its own)."""
import os
import socket
import subprocess
import sys

from programtest import OutputReader, check, main, program_env, stop, tcp_listening, wait_until
from sensorweb import http_request


def start(argv):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
    return process, OutputReader(process.stdout.fileno())


def expect_notice(process, output, needle):
    end = output.wait_for("Config: ")
    check("Local Server" in output.text[:end] and "Remote Server" not in output.text[:end],
          "the program did not stay in Local Server mode:\n" + output.text)
    wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
    output.pump(0.5)
    check(output.text.count(needle) == 1, "%r not logged exactly once:\n%s" % (needle, output.text))
    status, _, page = http_request("GET", "/")
    check(status == 200 and needle.encode() in page, "the status page does not show %r:\n%r" % (needle, page))
    check(stop(process) == 0, "the program did not exit with 0")


def body():
    program, work = sys.argv[1], sys.argv[2]

    # UDP 12655 held by another program.
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 12655))
    process = None
    try:
        process, output = start([program, "--view", "headless", "--data-root", os.path.join(work, "udp")])
        expect_notice(process, output, "UDP port 12655 is used by another program")
        process = None
    finally:
        holder.close()
        if process is not None:
            process.kill()
            process.wait()

    # A data folder that exists and cannot be written (even by root: a read-only file system).
    folder = os.path.join(work, "readonly")
    os.makedirs(folder)
    launcher = "mount -t tmpfs -o ro tmpfs '%s' && exec '%s' --view headless --data-root '%s'" % (folder, program, folder)
    try:
        process, output = start(["unshare", "-m", "sh", "-c", launcher])
        expect_notice(process, output, "cannot be written")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
