"""A running program brings its device to another program over a datagram transport.

The first instance runs the relay server on the well-known ports (TCP 12654, UDP 12655); the second
finds them taken and connects to the first in Remote Server mode with `--remote-transport VARIANT`
("stream": its conversation runs over a numbered packet stream to UDP 12655; "datagrams": as message
packets over UDP 12655). Checked:
  1. the conversation between them is a datagram one: no TCP connection to 12654 besides the test's own;
  2. the second instance's device shows on the first's devices page (/videostreams.html);
  3. a monitor logged in at the first is introduced to the second's device (its connection messages,
     relayed from what the device sent over the datagram conversation);
  4. the first relays the second's sensor pages (/DeviceInterface/<second id>/1/ and its sensor list,
     read by the second from the simulated coordinator: a command to the device through the datagram
     conversation, the page back as its answer).
Both instances end with exit code 0.

Usage: remote_transport.py PROGRAM WORKDIR stream|datagrams (run inside a fresh network namespace)."""
import os
import re
import subprocess
import sys

from programtest import drain, OutputReader, check, main, program_env, run, stop, tcp_listening, udp_bound, wait_until
from sensorweb import Simulator, device_id, http_request, meta_refresh_target, sensor_addresses

HERE = os.path.dirname(os.path.abspath(__file__))
MONITOR_PEER = os.path.join(HERE, "..", "..", "tools", "monitor_peer.py")
TCP_PORT = 12654
UDP_PORT = 12655
WAIT = 60.0  # the second instance's device reaching the first, under sanitizers on a loaded machine

# The first instance's access file: a user who may see and use every device.
ACCESS = ("<Access DefaultLevel='6' AcceptUnknownUsers='false'>"
          "<User Name='watcher' Password='secret' Level='6'/></Access>")


def established_tcp_to_server():
    """TCP connections to the relay port that are not the test's own pages (ss filter on the port)."""
    return run(["ss", "-tnH", "state", "established", "dport = :%d" % TCP_PORT]).stdout.strip()


def body():
    program, work, variant = sys.argv[1], sys.argv[2], sys.argv[3]
    check(variant in ("stream", "datagrams"), "unknown variant %r" % variant)
    first_root = os.path.join(work, "first")
    os.makedirs(first_root)
    access = os.path.join(work, "access.xml")
    with open(access + ".tmp", "w") as f:
        f.write(ACCESS)
    os.rename(access + ".tmp", access)
    first = second = simulator = None
    try:
        simulator = Simulator(os.path.join(work, "bus"))
        first = subprocess.Popen([program, "--view", "headless", "--data-root", first_root,
                                  "--access-file", access], stdout=subprocess.PIPE, stderr=sys.stderr,
                                 env=program_env())
        first_out = OutputReader(first.stdout.fileno())
        end = first_out.wait_for("Config: ", timeout=30)
        check("Local Server" in first_out.text[:end], "the first instance is not in Local Server mode")
        wait_until(lambda: tcp_listening(TCP_PORT) and udp_bound(UDP_PORT), 10, "the first instance's ports")

        second = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "second"),
                                   "--remote-transport", variant, "--wire", "sim:" + simulator.bus],
                                  stdout=subprocess.PIPE, stderr=sys.stderr,
                                  env=program_env())
        second_out = OutputReader(second.stdout.fileno())
        second_id = device_id(second_out)
        end = second_out.wait_for("Config: ", timeout=30)
        check("Remote Server" in second_out.text[:end], "the second instance is not in Remote Server mode")
        drain(first_out)
        drain(second_out)

        # 2. The device on the first's devices page.
        def listed():
            status, _, content = http_request("GET", "/videostreams.html")
            return status == 200 and ("Device %d" % second_id).encode() in content

        wait_until(listed, WAIT, "the second instance's device on the first's devices page", interval=0.5)
        # 1. Over datagrams: the second instance holds no TCP conversation with the first.
        check(established_tcp_to_server() == "",
              "a TCP conversation to the relay port: %r" % established_tcp_to_server())

        # 3. A monitor of the first is introduced to the device and gets its status.
        result = run([sys.executable, MONITOR_PEER, str(TCP_PORT), "login", "watcher", "secret", "ready", "2"],
                     timeout=40)
        lines = result.stdout.splitlines()
        check(result.returncode == 0 and len(lines) == 2, "monitor steps: %r %r" % (lines, result.stderr[-500:]))
        check(lines[0].startswith("accepted "), "monitor login: %r" % lines[0])
        check(str(second_id) in lines[1].split()[1:], "devices introduced to the monitor: %r" % lines[1])

        # 4. The second's sensor pages through the first (a device command over the datagram side).
        base = "/DeviceInterface/%d/1/" % second_id

        def served():
            status, _, content = http_request("GET", base)
            return status == 200 and meta_refresh_target(content) == "main_devices"

        wait_until(served, 30, "the second instance's Config page through the first", interval=0.5)

        def three_sensors():
            status, _, content = http_request("GET", base + "main_devices")
            return status == 200 and len(sensor_addresses(content)) == 3

        wait_until(three_sensors, 20, "the second instance's three sensors through the first", interval=0.5)
        print("%s: device %d listed, introduced to a monitor and its pages relayed" % (variant, second_id),
              flush=True)
        check(stop(second, timeout=20) == 0, "the second instance did not exit with 0")
        second = None
        check(stop(first, timeout=20) == 0, "the first instance did not exit with 0")
        first = None
    finally:
        for process in (second, first):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        if simulator is not None:
            simulator.stop()


main(body)
