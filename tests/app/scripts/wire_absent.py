"""The coordinator's wire: with `--wire sim:DIR` naming a bus that is not there the utility says once
that the coordinator was not found and logs no frame errors while it waits; when the coordinator then
appears its sensors come up on their own. Five normal starts with a working coordinator log no frame
error either.

Usage: wire_absent.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import sys
import time

from programtest import check, main, stop, wait_until
from sensorweb import Simulator, device_id, http_request, sensor_addresses, start_program

FRAME_ERRORS = ("Invalid number of header bytes", "Invalid number of data bytes", "Failed to send message")


def no_frame_errors(text, what):
    for needle in FRAME_ERRORS:
        check(needle not in text, "%s: %r logged:\n%s" % (what, needle, text[-3000:]))


def body():
    program, work = sys.argv[1], sys.argv[2]
    bus = os.path.join(work, "bus")
    process = simulator = None
    try:
        process, output = start_program(program, os.path.join(work, "absent"), "sim:" + bus)
        identifier = device_id(output)
        started = time.monotonic()
        while time.monotonic() - started < 3:
            output.pump(0.2)
        check(output.text.count("coordinator not found at sim:" + bus) == 1,
              "the absent coordinator was not told exactly once:\n" + output.text)
        no_frame_errors(output.text, "absent coordinator")

        simulator = Simulator(bus)

        def three_sensors():
            status, _, content = http_request("GET", "/DeviceInterface/%d/1/main_devices" % identifier)
            return status == 200 and len(sensor_addresses(content)) == 3

        wait_until(three_sensors, 20, "the sensors once the coordinator appeared", interval=0.5)
        no_frame_errors(output.text, "coordinator appearing")
        check(stop(process) == 0, "the program did not exit with 0")
        process = None

        for attempt in range(5):
            process, output = start_program(program, os.path.join(work, "normal"), "sim:" + simulator.bus)
            output.wait_for("Config: ")
            output.pump(1.0)
            check(stop(process) == 0, "the program did not exit with 0")
            process = None
            no_frame_errors(output.text, "normal start %d" % (attempt + 1))
            check("coordinator not found" not in output.text, "a working coordinator was not found:\n" + output.text)
    finally:
        if process is not None:
            process.kill()
            process.wait()
        if simulator is not None:
            simulator.stop()


main(body)
