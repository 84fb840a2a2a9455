"""A device instance on a server instance, each in a network namespace of its own joined through a
bridge (the "veth" topology of remote_instances.py), through absences of the server that neither
instance sees as a change of its own link: the path is cut in the middle (the bridge stops forwarding
the device's port, both ends stay up) or the server is paused (SIGSTOP, then SIGCONT).

Each absence is given as cut:SECONDS or pause:SECONDS. After each, checked:
  1. the device's sensor pages are served through the server again within RETURN_BOUND seconds of the
     path's return (or the server's continuing), however the earlier conversation ended;
  2. the device's log tells the loss at most once, with its reason, and the return at most once, the
     one only with the other: an absence longer than the silence time (half the disconnection time)
     tells each exactly once, one shorter than the silence time less the keep-alive quiet neither (the
     server's keep-alives never leave the device that quiet); one in between may tell both or neither.
Both instances end with exit code 0. Each instance's whole output is left in WORKDIR (server.out,
device.out) for the scenarios that run this script side by side.

Usage: remote_return.py PROGRAM WORKDIR tcp|stream|datagrams ABSENCE... (in a fresh network
namespace)."""
import os
import signal
import sys
import time

from programtest import check, main, run, wait_until
from remote_instances import BRIDGE, Topology
from sensorweb import Simulator, config_page_served, device_id

RETURN_BOUND = 15.0
# Half the 60 s disconnection time: a device that heard nothing from its server for this long tells
# the loss (an absence longer than this, and a period or two, is told).
SILENCE_TIME = 30.0
# The most quiet a settled conversation has before an absence begins (keep-alives go after 18-21 s of
# it): an absence no longer than the silence time less this is never told.
KEEP_ALIVE_QUIET = 22.0
# Pages are asked for at a modest rate: many of these scenarios may run side by side.
POLL = 0.5
DEVICE_PORT = "veth9d1"  # the bridge's end of the first device namespace's veth pair
KEEPER_PORT = "veth9k"


def set_forwarding(on):
    """Lets the bridge forward the device's port, or not: no link changes state on either side."""
    result = run(["bridge", "link", "set", "dev", DEVICE_PORT, "state", "3" if on else "0"])
    check(result.returncode == 0, "bridge link set: " + result.stderr.strip())


def body():
    program, work, transport = sys.argv[1:4]
    absences = sys.argv[4:]
    check(transport in ("tcp", "stream", "datagrams"), "unknown transport %r" % transport)
    # The simulated wire lives through every absence and the waits around them.
    total = sum(float(absence.split(":")[1]) for absence in absences if ":" in absence)
    simulator = Simulator(os.path.join(work, "bus"), lifetime=int(total) + 300)
    topology = Topology("veth", program, work)
    try:
        # A second port keeps the bridge forwarding (and its address up) while the device's is cut: the
        # server must not see a change of its own link either.
        run(["ip", "link", "add", KEEPER_PORT, "type", "veth", "peer", "name", KEEPER_PORT + "p"])
        for name in (KEEPER_PORT, KEEPER_PORT + "p"):
            result = run(["ip", "link", "set", name, "up"] + (["master", BRIDGE] if name == KEEPER_PORT else []))
            check(result.returncode == 0, "ip link set %s: %s" % (name, result.stderr.strip()))
        server = topology.start_server()
        server.follow()
        device = topology.start_device("device", transport, "sim:" + simulator.bus)
        did = device_id(device.out)
        device.follow()
        base = "/DeviceInterface/%d/1/" % did

        def served():
            return config_page_served(base)

        wait_until(served, 60, "the device's Config page through the server", interval=POLL)
        for absence in absences:
            kind, seconds = absence.split(":")
            check(kind in ("cut", "pause"), "unknown absence %r" % absence)
            # A settled conversation first: the pages are served, and the last keep-alives went.
            wait_until(served, 30, "the device's Config page before the %s" % absence, interval=POLL)
            mark = device.mark()
            if kind == "cut":
                set_forwarding(False)
            else:
                server.process.send_signal(signal.SIGSTOP)
            try:
                time.sleep(float(seconds))
            finally:
                if kind == "cut":
                    set_forwarding(True)
                else:
                    server.process.send_signal(signal.SIGCONT)
            back = time.monotonic()
            # 1.
            wait_until(served, RETURN_BOUND, "the device's Config page after the %s s %s" % (seconds, kind),
                       interval=POLL)
            after = time.monotonic() - back
            time.sleep(1.0)  # the return is told as the server answers; the page may come first
            # 2.
            apart = device.text[mark:]
            lost = apart.count("The server is not reachable")
            returned = apart.count("The server is reachable again")
            print("%s %s: served again %.1f s after the return; loss told %d, return told %d" %
                  (transport, absence, after, lost, returned), flush=True)
            check(lost <= 1 and returned <= 1 and lost == returned,
                  "the loss told %d times and the return %d times after the %s:\n%s" %
                  (lost, returned, absence, apart[-3000:]))
            check(lost or float(seconds) <= SILENCE_TIME + 2,
                  "an absence of %s s was not told:\n%s" % (seconds, apart[-3000:]))
            check(not lost or float(seconds) > SILENCE_TIME - KEEP_ALIVE_QUIET,
                  "an absence of %s s that the server's keep-alives cannot leave was told:\n%s"
                  % (seconds, apart[-3000:]))
            if lost:
                told = apart[apart.find("The server is not reachable"):]
                check('Reason="' in told.splitlines()[0], "the loss was told without its reason: " +
                      told.splitlines()[0])
        check(device.stop() == 0, "the device instance did not exit with 0")
        check(server.stop() == 0, "the server instance did not exit with 0")
    finally:
        for instance in topology.instances:
            with open(os.path.join(work, instance.name + ".out"), "w") as f:
                f.write(instance.text)
        topology.close()
        simulator.stop()


main(body)
