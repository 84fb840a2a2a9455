"""Two instances, the first closed and restarted while the second runs in Remote Server mode: while
apart the second backs off (a few log lines a second at most, the failure logged once with its
reason); once the first is back, the second's device logs in again and its sensor pages and its entry
on /videostreams.html come back through the first within BACK_SECONDS. Done twice, so that every
reconnection introduces the device again.

Usage: remote_reconnect.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import sys
import time

from programtest import check, main, stop, tcp_listening, wait_until
from sensorweb import Simulator, config_page_served, device_id, http_request, start_program

APART_SECONDS = 8
MAX_LINES_PER_SECOND = 3
# The second's attempts come every 10 s once the immediate one failed: the first, back a moment after
# an attempt, is found by the next one, and then the device logs in and its pages are asked for.
BACK_SECONDS = 15


def body():
    program, work = sys.argv[1], sys.argv[2]
    simulator = Simulator(os.path.join(work, "bus"))
    first = second = None
    try:
        first, first_out = start_program(program, os.path.join(work, "first"))
        device_id(first_out)
        second, second_out = start_program(program, os.path.join(work, "second"), "sim:" + simulator.bus)
        end = second_out.wait_for("Config: ")
        check("Remote Server" in second_out.text[:end], "the second instance is not in Remote Server mode")
        second_id = device_id(second_out)
        base = "/DeviceInterface/%d/1/" % second_id

        def served():
            return config_page_served(base)

        def listed():
            try:
                status, _, content = http_request("GET", "/videostreams.html", timeout=3)
            except OSError:
                return False
            return status == 200 and str(second_id).encode() in content

        wait_until(served, 30, "the second instance's Config page through the first", interval=0.5)

        for round_number in (1, 2):
            second_out.pump(0.2)
            mark = len(second_out.text)
            check(stop(first) == 0, "the first instance did not exit with 0")
            first = None
            wait_until(lambda: not tcp_listening(12654), 5, "12654 closed")
            started = time.monotonic()
            while time.monotonic() - started < APART_SECONDS:
                second_out.pump(0.2)
            apart = second_out.text[mark:]
            lines = apart.count("\n")
            print("round %d: %d lines in %d s apart" % (round_number, lines, APART_SECONDS), flush=True)
            check(lines <= MAX_LINES_PER_SECOND * APART_SECONDS,
                  "the second instance logged %d lines in %d s apart:\n%s" %
                  (lines, APART_SECONDS, apart[-3000:]))
            check("The server is not reachable" in apart,
                  "the second instance never said the server is not reachable:\n" + apart[-3000:])
            check(apart.count("The server is not reachable") == 1,
                  "the failure was logged more than once:\n" + apart[-3000:])

            first, first_out = start_program(program, os.path.join(work, "first"))
            device_id(first_out)
            back = time.monotonic()
            wait_until(served, BACK_SECONDS,
                       "the second's Config page back through the first (round %d)" % round_number, interval=0.25)
            wait_until(listed, BACK_SECONDS - (time.monotonic() - back) + 0.5,
                       "the second's device on /videostreams.html (round %d)" % round_number, interval=0.25)
            print("round %d: back after %.1f s" % (round_number, time.monotonic() - back), flush=True)
            second_out.wait_for("The server is reachable again", 5, mark)

        check(stop(second) == 0, "the second instance did not exit with 0")
        second = None
        check(stop(first) == 0, "the first instance did not exit with 0")
        first = None
    finally:
        for process in (second, first):
            if process is not None:
                process.kill()
                process.wait()
        simulator.stop()


main(body)
