"""Two headless instances in a fresh network namespace: the first runs the relay server on the
well-known ports and answers HTTP; the second finds the ports taken, falls back to "Remote Server" and
connects to the first. Both end with exit code 0 on SIGTERM / SIGINT.

Usage: headless_instances.py PROGRAM WORKDIR (run inside the namespace)."""
import os
import signal
import subprocess
import sys

from programtest import (OutputReader, check, main, program_env, run, stop, tcp_established_to,
                         tcp_listening, udp_bound, wait_until)


def start(program, data_root):
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data_root],
                               stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
    return process, OutputReader(process.stdout.fileno())


def body():
    program, work = sys.argv[1], sys.argv[2]
    first, first_out = start(program, os.path.join(work, "first"))
    second = None
    try:
        end = first_out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")
        check("Local Server" in first_out.text[:end], "the first instance is not in Local Server mode")
        check("Remote Server" not in first_out.text[:end], "the first instance fell back to Remote Server")
        check("Device ID: " in first_out.text[:end], "no device id line")
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        wait_until(lambda: udp_bound(12655), 10, "UDP 12655 bound")

        reply = run(["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:12654/"])
        check(reply.stdout not in ("", "000"), "no HTTP answer on 12654: %r" % reply.stdout)
        print("HTTP status of /:", reply.stdout, flush=True)

        first_out.pump(0.5)  # the curl conversation's records
        mark = len(first_out.text)
        second, second_out = start(program, os.path.join(work, "second"))
        end = second_out.wait_for("Config: ")
        check("Remote Server" in second_out.text[:end], "the second instance did not fall back to Remote Server")
        check("Address: 127.0.0.1" in second_out.text[:end], "the fallback address is not 127.0.0.1")

        # Over TCP the connection shows as an established socket to 12654; over datagrams the first
        # instance logs the peer that reached it.
        def connected():
            first_out.pump(0.05)
            return tcp_established_to(12654) or "127.0.0.1" in first_out.text[mark:]

        wait_until(connected, 15, "the second instance connected to the first")

        check(stop(second, signal.SIGINT) == 0, "the second instance did not exit with 0 on SIGINT")
        second = None
        check(stop(first, signal.SIGTERM) == 0, "the first instance did not exit with 0 on SIGTERM")
        first = None
        for name in ("first", "second"):
            check(os.path.isdir(os.path.join(work, name)), "data folder %s was not created" % name)
    finally:
        for process in (second, first):
            if process is not None:
                process.kill()
                process.wait()


main(body)
