"""The running program publishes the storage areas under its data root over HTTP: curl lists the
recordings, downloads a recording whole and by ranges byte for byte, and is refused paths that leave
the storage.

Usage: stored_files.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import hashlib
import os
import subprocess
import sys

from programtest import check, main, program_env, run, stop, tcp_listening, wait_until

DESCRIPTION = ('<?xml version="1.0"?><qvx:MediaFileDescription xmlns:qvx="urn:qvx">'
               '<qvx:DeviceID>0</qvx:DeviceID></qvx:MediaFileDescription>')
BASE = "http://127.0.0.1:12654"


def curl(*arguments):
    return run(["curl", "-s", "-m", "20", "--path-as-is"] + list(arguments), timeout=30)


def body():
    program, work = sys.argv[1], sys.argv[2]
    data = os.path.join(work, "data")
    recordings = os.path.join(data, "Recordings")
    os.makedirs(recordings, exist_ok=True)
    payload = os.urandom(1 << 20)
    with open(os.path.join(recordings, "20240506_090507_1.flv"), "wb") as f:
        f.write(payload)
    with open(os.path.join(recordings, "20240506_090507_1.mfd"), "w") as f:
        f.write(DESCRIPTION)
    with open(os.path.join(work, "secret.txt"), "w") as f:
        f.write("secret")
    os.symlink(os.path.join(work, "secret.txt"), os.path.join(recordings, "ServerLog.txt"))
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data], stdout=subprocess.DEVNULL,
                               stderr=sys.stderr, env=program_env())
    try:
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        listing = curl(BASE + "/Recordings/").stdout
        check("20240506_090507_1.flv" in listing and "ServerLog.txt" not in listing, "listing: %r" % listing)

        target = os.path.join(work, "copy.flv")
        check(run(["curl", "-s", "-m", "20", "-o", target, BASE + "/Recordings/20240506_090507_1.flv"]).returncode
              == 0, "download failed")
        with open(target, "rb") as f:
            check(hashlib.sha256(f.read()).digest() == hashlib.sha256(payload).digest(), "whole file differs")
        part = os.path.join(work, "part.bin")
        check(run(["curl", "-s", "-m", "20", "-r", "1000-1999", "-o", part,
                   BASE + "/Recordings/20240506_090507_1.flv"]).returncode == 0, "range failed")
        with open(part, "rb") as f:
            check(f.read() == payload[1000:2000], "range differs")

        for path in ("/Recordings/../secret.txt", "/Recordings/%2e%2e/secret.txt", "/Recordings/ServerLog.txt",
                     "/Recordings/a%00.flv", "/Recordings//etc/passwd"):
            code = curl("-o", "/dev/null", "-w", "%{http_code}", BASE + path).stdout
            check(code in ("404", "401"), "%s answered %s" % (path, code))
        check("secret" not in curl(BASE + "/Recordings/ServerLog.txt").stdout, "the link was followed")

        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
