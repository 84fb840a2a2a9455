"""A device instance on a server instance with one remote transport, in one topology (see
remote_instances.py), through a restart of the server.

Checked:
  1. the device's sensor pages are served through the server, and while they are, the device's log
     never said the server is not reachable (an attempt through an address that cannot reach it, such
     as `lo` for 10.9.0.1, is no word on the server);
  2. 50 sensor pages through the server leave no noise in either log: no repeated serial numbers,
     failed message packet sends, unsent start messages, missing starts or ends of messages;
  3. the server ends and starts again, and the device's pages are served through the new server:
     on loopback it ends with SIGTERM and stays away until the device said "The server is not
     reachable" (once, with its reason); over the veth pair it is killed (SIGKILL) and started again
     at once, and the device finds it by its next attempt or keep-alive. A loss that was told is
     followed by "The server is reachable again".
Both instances end with exit code 0.

Usage: remote_restart.py PROGRAM WORKDIR tcp|stream|datagrams loopback|veth (in a fresh network
namespace)."""
import os
import signal
import sys
import time

from programtest import check, main, wait_until
from remote_instances import Topology
from sensorweb import Simulator, config_page_served, device_id, http_request, sensor_addresses

PAGES = 50
# Lines of a working session that must not reach the view (the log the operator reads).
NOISE = ("Not processing packet with repeating serial number", "Message packet send failed",
         'Sent="False"', "Missing start of message", "Missing end of message")


def body():
    program, work, transport, kind = sys.argv[1:5]
    check(transport in ("tcp", "stream", "datagrams"), "unknown transport %r" % transport)
    simulator = Simulator(os.path.join(work, "bus"))
    topology = Topology(kind, program, work)
    try:
        server = topology.start_server()
        server.follow()
        device = topology.start_device("device", transport, "sim:" + simulator.bus)
        did = device_id(device.out)
        device.follow()
        base = "/DeviceInterface/%d/1/" % did

        def served():
            return config_page_served(base)

        started = time.monotonic()
        wait_until(served, 60, "the device's Config page through the server", interval=0.25)
        print("%s/%s: served after %.1f s" % (transport, kind, time.monotonic() - started), flush=True)

        # 1.
        check("The server is not reachable" not in device.text,
              "the device said the server is not reachable while it is on it:\n" + device.text[-3000:])

        # 2.
        pages = time.monotonic()
        for number in range(PAGES):
            status, _, content = http_request("GET", base + "main_devices", timeout=10)
            check(status == 200 and len(sensor_addresses(content)) == 3,
                  "sensor page %d: status %d" % (number, status))
        print("%s/%s: %d pages in %.1f s" % (transport, kind, PAGES, time.monotonic() - pages), flush=True)
        time.sleep(0.5)  # acknowledgements and late copies of the last page
        for instance in (server, device):
            for noise in NOISE:
                check(noise not in instance.text,
                      "%r in the %s instance's log:\n%s" % (noise, instance.name, instance.text[-3000:]))

        # 3.
        mark = device.mark()
        if kind == "loopback":
            # Ended in order: the device hears of it at once, and the server stays away until the
            # device told the loss.
            check(server.stop() == 0, "the server did not exit with 0")
            lost = time.monotonic()
            device.wait_for("The server is not reachable", 30, mark)
            print("%s/%s: loss told after %.1f s" % (transport, kind, time.monotonic() - lost), flush=True)
        else:
            # Killed and started again at once: the device finds the new server by its next attempt or
            # keep-alive (a server that does not know the session resets it).
            server.stop(signal.SIGKILL)
        server = topology.start_server("server")
        server.follow()
        back = time.monotonic()
        wait_until(served, 45, "the device's Config page through the restarted server", interval=0.25)
        print("%s/%s: served again after %.1f s" % (transport, kind, time.monotonic() - back), flush=True)
        apart = device.text[mark:]
        check(apart.count("The server is not reachable") <= 1, "the loss was told more than once:\n" + apart[-3000:])
        if "The server is not reachable" in apart:
            told = apart[apart.find("The server is not reachable"):]
            check('Reason="' in told.splitlines()[0],
                  "the loss was told without its reason: " + told.splitlines()[0])
            device.wait_for("The server is reachable again", 5, mark)

        check(device.stop() == 0, "the device instance did not exit with 0")
        check(server.stop() == 0, "the server instance did not exit with 0")
    finally:
        topology.close()
        simulator.stop()


main(body)
