"""Headless, the log records of a busy server are written in batches, and none is lost: each record
comes out within a fraction of a second of the event, and the records the program holds when it ends
are written, whether it ends in order (SIGTERM) or dies of a fault (SIGSEGV) or an abort (SIGABRT).

For each ending: the program runs headless with its output on a pipe; 300 connections are opened and
closed, and a last one asks for "/" (the server accepts in order, so every earlier one has its
"Reliable Connection Beginning" record by then). Before the ending, the output must show every
closed connection's "Reliable Connection Ending" within 10 s (written by the batch timer alone); then
300 more connections are accepted, the last answered, and the signal is sent at once: the output must
hold all 602 beginnings.

Usage: log_batches.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import resource
import signal
import socket
import subprocess
import sys
import time

from programtest import Drain, check, main, program_env, tcp_listening, wait_until

CONNECTIONS = 300
BEGINNING = "Reliable Connection Beginning"
ENDING = "Reliable Connection Ending"


def accept_round():
    """Opens and closes CONNECTIONS connections, then one that asks for "/" and reads its answer."""
    for _ in range(CONNECTIONS):
        socket.create_connection(("127.0.0.1", 12654), timeout=10).close()
    with socket.create_connection(("127.0.0.1", 12654), timeout=10) as conn:
        conn.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        check(conn.recv(65536).startswith(b"HTTP/1.1 200"), "no answer to the round's request")


def run_until(program, work, sig, expected_code):
    data = os.path.join(work, "data-%d" % sig)
    process = subprocess.Popen([program, "--view", "headless", "--listen", "127.0.0.1", "--data-root", data],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=program_env(),
                               preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
    output = Drain(process.stdout)
    launched = time.monotonic()
    try:
        wait_until(lambda: tcp_listening(12654), 20, "TCP 12654 listening")
        started = time.monotonic()
        accept_round()
        wait_until(lambda: output.count(ENDING) >= CONNECTIONS, 10, "every ending written while running")
        print("signal %d: %d endings written %.2f s after the first round began" %
              (sig, output.count(ENDING), time.monotonic() - started), flush=True)
        accept_round()
        process.send_signal(sig)
        code = process.wait(timeout=20)
        output.thread.join(10)
        # A sanitizer build reports a fault itself and ends with its own code.
        check(code == expected_code or (expected_code < 0 and code != 0),
              "signal %d: exit code %d, not %d" % (sig, code, expected_code))
        count = output.count(BEGINNING)
        check(count == 2 * (CONNECTIONS + 1), "signal %d: %d beginnings written, not %d:\n%s" %
              (sig, count, 2 * (CONNECTIONS + 1), output.tail()))
        print("signal %d: exit %d, all %d beginnings written; %.1f s from the start" %
              (sig, code, count, time.monotonic() - launched), flush=True)
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


def body():
    program, work = sys.argv[1], sys.argv[2]
    run_until(program, work, signal.SIGTERM, 0)
    run_until(program, work, signal.SIGSEGV, -signal.SIGSEGV)
    run_until(program, work, signal.SIGABRT, -signal.SIGABRT)


main(body)
