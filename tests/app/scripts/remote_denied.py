"""Three programs with one remote transport: the first runs the relay server with no access file, so
that it trusts only this machine's peers. The second runs beside it (same namespace) and is listed.
The third connects from another host (its own namespace, over a veth pair and a bridge): the server's
access lists refuse it, and its log says why, once, with the reason; it keeps introducing its device
every reconnect period (the server refuses each attempt) and is never listed.

Usage: remote_denied.py PROGRAM WORKDIR tcp|stream|datagrams (in a fresh network namespace)."""
import sys
import time

from programtest import check, main, wait_until
from remote_instances import listed, Topology
from sensorweb import device_id

REFUSED = "The server refused the device"
REJECTED = "Device Rejection (internal permissions)"
WAIT = 60.0  # a device reaching the server, under sanitizers on a loaded machine
RETRY_SECONDS = 10  # the program's reconnect period



def body():
    program, work, transport = sys.argv[1:4]
    topology = Topology("veth", program, work)
    try:
        server = topology.start_server(access_file=False)
        server.follow()
        near = topology.start_device("near", transport, beside_server=True)
        near_id = device_id(near.out)
        near.follow()
        wait_until(listed(near_id), WAIT, "the device beside the server on its devices page", interval=0.25)

        far = topology.start_device("far", transport)
        far_id = device_id(far.out)
        far.follow()
        told = far.wait_for(REFUSED, WAIT)
        line = far.text[far.text.rfind("\n", 0, told) + 1:far.text.find("\n", told)]
        check(('Reason="%s"' % REJECTED) in line and ("%d" % far_id) in line,
              "the refusal without its reason or device: " + line)
        check("access file" in line, "the refusal does not say what would admit the device: " + line)
        server.wait_for(REJECTED, 10)
        # It tries again every reconnect period; each attempt is refused, and told on its side only once.
        rejected = server.text.count(REJECTED)
        wait_until(lambda: server.text.count(REJECTED) > rejected, 2 * RETRY_SECONDS + 10,
                   "the refused device introducing itself again")
        check(far.text.count(REFUSED) == 1, "the refusal was told more than once:\n" + far.text[-3000:])
        check(not listed(far_id)(), "the refused device is listed on the server")
        check(listed(near_id)(), "the device beside the server is no longer listed")
        check(near_id != far_id, "two instances drew device id %d" % far_id)
        for instance in (far, near, server):
            check(instance.stop() == 0, "the %s instance did not exit with 0" % instance.name)
    finally:
        topology.close()


main(body)
