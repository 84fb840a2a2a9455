"""The command line reaches the relay server: --listen narrows the servers to one address (and "Config"
opens that address), --allow-insecure off makes the server refuse plain HTTP; SIGTERM still ends the
program with 0.

Usage: headless_options.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import subprocess
import sys

from programtest import OutputReader, check, main, program_env, run, stop, tcp_listening, udp_bound, wait_until

ADDRESS = "10.7.0.1"


def body():
    program, work = sys.argv[1], sys.argv[2]
    check(run(["ip", "addr", "add", ADDRESS + "/24", "dev", "lo"]).returncode == 0, "cannot add the test address")
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data"), "--listen",
                                ADDRESS, "--allow-insecure", "off"], stdout=subprocess.PIPE, stderr=sys.stderr,
                               env=program_env())
    out = OutputReader(process.stdout.fileno())
    try:
        out.wait_for("Config: http://%s:12654/DeviceInterface/" % ADDRESS)
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        wait_until(lambda: udp_bound(12655), 10, "UDP 12655 bound")
        tcp = run(["ss", "-ltnH", "sport = :12654"]).stdout
        check(ADDRESS + ":12654" in tcp and "0.0.0.0:12654" not in tcp, "TCP not narrowed: %r" % tcp)
        udp = run(["ss", "-lunH", "sport = :12655"]).stdout
        check(ADDRESS + ":12655" in udp and "127.0.0.1:12655" not in udp, "UDP not narrowed: %r" % udp)

        reply = run(["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", "http://%s:12654/" % ADDRESS])
        check(reply.stdout == "000", "plain HTTP was answered with --allow-insecure off: %r" % reply.stdout)
        out.wait_for("Insecure default HTTP connection ignored")

        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
