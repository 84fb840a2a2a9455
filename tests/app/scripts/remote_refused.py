"""Three programs on loopback with one remote transport: the first runs the relay server, whose
concurrent devices limit (one remote device) the second takes. The third is refused: its log (the
view) says why, once; the server does not list it. When the second leaves, the third gets in (it
introduces its device again every reconnect period) and the server lists it.

Usage: remote_refused.py PROGRAM WORKDIR tcp|stream|datagrams (in a fresh network namespace)."""
import os
import sys
import time

from programtest import check, main, wait_until
from remote_instances import listed, Topology
from sensorweb import Simulator, device_id

REFUSED = "The server refused the device"
WAIT = 60.0  # a device reaching the server, under sanitizers on a loaded machine



def body():
    program, work, transport = sys.argv[1:4]
    simulator = Simulator(os.path.join(work, "bus"))
    topology = Topology("loopback", program, work)
    try:
        server = topology.start_server()
        server.follow()
        second = topology.start_device("second", transport, "sim:" + simulator.bus)
        second_id = device_id(second.out)
        second.follow()
        wait_until(listed(second_id), WAIT, "the second device on the server's devices page", interval=0.25)

        third = topology.start_device("third", transport)
        third_id = device_id(third.out)
        third.follow()
        told = third.wait_for(REFUSED, WAIT)
        line = third.text[third.text.rfind("\n", 0, told) + 1:third.text.find("\n", told)]
        check('Reason="Concurrent Devices Limit Reached"' in line and ("%d" % third_id) in line,
              "the refusal without its reason or device: " + line)
        check(not listed(third_id)(), "the refused device is listed on the server")
        check(second_id != third_id, "two instances drew device id %d" % third_id)

        check(second.stop() == 0, "the second instance did not exit with 0")
        left = time.monotonic()
        wait_until(listed(third_id), 20, "the third device on the server once the second left", interval=0.25)
        print("%s: the third got in %.1f s after the second left" % (transport, time.monotonic() - left),
              flush=True)
        check(third.text.count(REFUSED) == 1, "the refusal was told more than once:\n" + third.text[-3000:])
        check(third.stop() == 0, "the third instance did not exit with 0")
        check(server.stop() == 0, "the server instance did not exit with 0")
    finally:
        topology.close()
        simulator.stop()


main(body)
