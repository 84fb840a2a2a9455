"""Two instances: the first runs the relay server without a coordinator; the second, with the
simulated coordinator, finds the ports taken and connects to the first as a device (Remote Server).
The first instance's /DeviceInterface/<second id>/1/ reaches the second's sensor pages through the
server (command 75 relayed to the device, the answer back as web content).

Usage: sensor_pages_remote.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import sys

from programtest import check, main, stop, wait_until
from sensorweb import Simulator, device_id, http_request, meta_refresh_target, sensor_addresses, start_program


def body():
    program, work = sys.argv[1], sys.argv[2]
    simulator = Simulator(os.path.join(work, "bus"))
    first = second = None
    try:
        first, first_out = start_program(program, os.path.join(work, "first"))
        first_id = device_id(first_out)
        second, second_out = start_program(program, os.path.join(work, "second"), "sim:" + simulator.bus)
        end = second_out.wait_for("Config: ")
        check("Remote Server" in second_out.text[:end], "the second instance is not in Remote Server mode")
        second_id = device_id(second_out)
        check(second_id != first_id, "both instances drew device id %d" % first_id)
        base = "/DeviceInterface/%d/1/" % second_id

        def served():
            status, _, content = http_request("GET", base)
            return status == 200 and meta_refresh_target(content) == "main_devices"

        wait_until(served, 30, "the second instance's Config page through the first", interval=0.5)

        def three_sensors():
            status, _, content = http_request("GET", base + "main_devices")
            return status == 200 and len(sensor_addresses(content)) == 3

        wait_until(three_sensors, 20, "the second instance's three sensors through the first", interval=0.5)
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
