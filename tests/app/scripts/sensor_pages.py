"""The sensor pages of the running utility with a simulated coordinator of three sensors: the Config
address leads to the devices list, Chromium shows every sensor page, a posted form changes the
sensor's parameter in the simulator, an unknown device id gets the 404 page byte for byte, a peer on a
veth address gets the 401 challenge without the device being asked, and each wire fault empties the
list and fills it again after the reconnect.

Usage: sensor_pages.py PROGRAM WORKDIR OUTDIR (run inside a fresh network namespace, as root)."""
import os
import sys

from programtest import check, main, run, stop, wait_until
from sensorweb import (NOT_FOUND, Simulator, device_id, http_request, meta_refresh_target, raw_get,
                       screenshots, sensor_addresses, start_program)


def body():
    program, work, outdir = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(outdir, exist_ok=True)
    simulator = Simulator(os.path.join(work, "bus"))
    process = None
    try:
        process, output = start_program(program, os.path.join(work, "data"), "sim:" + simulator.bus)
        did = device_id(output)
        base = "/DeviceInterface/%d/1/" % did
        check(("Config: http://127.0.0.1:12654" + base) in output.text, "the Config address is not " + base)

        # The Config address redirects to the devices list, which fills with the three sensors.
        status, _, page = http_request("GET", base)
        check(status == 200, "GET %s: %d" % (base, status))
        check(meta_refresh_target(page) == "main_devices", "no redirect to main_devices: %r" % page[:400])
        devices = base + "main_devices"

        def three_sensors():
            s, _, b = http_request("GET", devices)
            return s == 200 and len(sensor_addresses(b)) == 3 and b

        listing = wait_until(three_sensors, 20, "three sensors in the devices list", interval=0.3)
        addresses = sensor_addresses(listing)
        print("sensors:", addresses, flush=True)

        # Every sensor page answers; a browser shows the Config address, the list and every page the
        # list links to.
        url = "http://127.0.0.1:12654"
        shots = [(url + base, os.path.join(outdir, "config.png")),
                 (url + devices, os.path.join(outdir, "main_devices.png"))]
        for address in addresses:
            for page_name in ("edit_general_device", "edit_ports", "edit_signal_params", "uart_exchange",
                              "edit_uart_params", "edit_accelerometer", "measure_signal"):
                path = "%s%s?address=%d" % (base, page_name, address)
                status, _, content = http_request("GET", path)
                check(status == 200 and b"<html" in content, "GET %s: %d %r" % (path, status, content[:200]))
                if ("%s?address=%d" % (page_name, address)).encode() in listing:
                    shots.append((url + path, os.path.join(outdir, "%s_%d.png" % (page_name, address))))
        screenshots(shots)

        # A posted form reaches the sensor: its name changes in the simulator.
        target = addresses[0]
        status, _, answer = http_request("POST", base + "set_general_device",
                                         body="address=%d&devname=Renamed-1" % target)
        check(status == 200 and meta_refresh_target(answer) == "main_devices",
              "POST set_general_device: %d %r" % (status, answer[:300]))
        wait_until(lambda: simulator.param(target, 15) == b"Renamed-1", 10, "the sensor's new name")

        # An unknown device: the 404 answer, byte for byte.
        unknown = did + 1 if did < 32768 else 1
        reply = raw_get("/DeviceInterface/%d/1/" % unknown)
        check(reply == NOT_FOUND, "unknown device answer: %r" % reply)

        # A peer on another address (a veth pair in this namespace) is remote: the challenge, and the
        # device is never asked (the page would have been served).
        for command in (["ip", "link", "add", "veth9", "type", "veth", "peer", "name", "veth9p"],
                        ["ip", "addr", "add", "10.99.0.1/24", "dev", "veth9"],
                        ["ip", "addr", "add", "10.99.0.2/24", "dev", "veth9p"],
                        ["ip", "link", "set", "veth9", "up"], ["ip", "link", "set", "veth9p", "up"]):
            result = run(command)
            check(result.returncode == 0, "%s: %s" % (" ".join(command), result.stderr))
        status, headers, content = http_request("GET", devices, host="10.99.0.1", source="10.99.0.2",
                                                timeout=15)
        check(status == 401, "remote peer: %d %r" % (status, content[:300]))
        check("www-authenticate" in headers, "no challenge header: %r" % headers)
        check(b"edit_general_device" not in content, "the remote peer saw the devices list")

        # Each wire fault (header, data, CRC) is logged, drops every sensor, and the reconnect 500 ms
        # later queries them again.
        for kind, record in (("short_header", "Deleting devices from map (1)"),
                             ("short_data", "Deleting devices from map (2)"),
                             ("bad_crc", "Bad wired message data CRC")):
            mark = len(output.text)
            queries = simulator.stat("initial_queries")
            check(simulator.ask({"cmd": "fault", "kind": kind}).get("ok"), "fault %s not injected" % kind)
            output.wait_for(record, start=mark)
            wait_until(lambda: simulator.stat("initial_queries") > queries, 10,
                       "the initial query after the %s fault" % kind)
            wait_until(three_sensors, 20, "three sensors again after the %s fault" % kind, interval=0.3)

        check(stop(process) == 0, "the program did not exit with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()
        simulator.stop()


main(body)
