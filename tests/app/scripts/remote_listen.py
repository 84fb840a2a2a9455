"""A server program narrowed to one address (--listen) with no access file, on a host whose other
address is loopback; a second program with one remote transport starts beside it.

  1. The "Config" address the server prints names that address and its sensor pages answer there
     from this machine (a peer with the server's own address is this machine, as loopback is).
  2. The second program finds the relay port taken, sees that the server answers only on that
     address (not on loopback) and connects there; its device is listed on the server.

Usage: remote_listen.py PROGRAM WORKDIR tcp|stream|datagrams (in a fresh network namespace)."""
import sys

from programtest import check, main, wait_until
from remote_instances import listed, SERVER_ADDRESS, Topology
from sensorweb import device_id, http_request

WAIT = 60.0  # a device reaching the server, under sanitizers on a loaded machine
ADDRESS = SERVER_ADDRESS["veth"]


def config_path(instance):
    start = instance.text.find("Config: ")
    line = instance.text[start + len("Config: "):instance.text.find("\n", start)].strip()
    prefix = "http://%s:12654" % ADDRESS
    check(line.startswith(prefix), "the Config address does not name %s: %s" % (ADDRESS, line))
    return line[len(prefix):]



def body():
    program, work, transport = sys.argv[1:4]
    topology = Topology("veth", program, work)
    try:
        server = topology.start_server(extra=["--listen", ADDRESS], access_file=False)
        server.follow()
        # 1.
        path = config_path(server)
        status, _, content = http_request("GET", path, host=ADDRESS, headers={"Host": "%s:12654" % ADDRESS})
        check(status == 200, "the Config address answered %d from this machine: %r" % (status, content[:300]))
        # 2.
        second = topology.start_device("second", transport, beside_server=True)
        second_id = device_id(second.out)
        second.follow()
        check("connecting to the server at %s as a device" % ADDRESS in second.text,
              "the second program does not connect to the server's address:\n" + second.text[-3000:])
        wait_until(listed(second_id, ADDRESS), WAIT, "the second device on the server's devices page", interval=0.25)
        for instance in (second, server):
            check(instance.stop() == 0, "the %s instance did not exit with 0" % instance.name)
    finally:
        topology.close()


main(body)
