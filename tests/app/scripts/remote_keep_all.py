"""A program in Remote Server mode keeps a connection to its server through every local address.

The namespace's loopback gets a second address (127.0.0.2). The first instance runs the relay server on
the well-known ports; the second finds them taken and connects to the first as a device with
`--remote-keep-all VARIANT`. Checked:
  on:  both local addresses keep a connection to the server (127.0.0.1 and 127.0.0.2 as sources) for
       the whole run, nothing is disconnected by priority, the device shows on the first's devices
       page, and every one of 20 requests for the device's pages through the first comes back whole
       (the pieces of each answer stay on one conversation, in order);
  off: the second connection that comes up replaces the first ("Connections disconnected by
       priority"): one connection stays, and the pages work the same.
Both instances end with exit code 0.

Usage: remote_keep_all.py PROGRAM WORKDIR on|off (run inside a fresh network namespace)."""
import os
import subprocess
import sys
import time

from programtest import drain, Failure, OutputReader, check, main, program_env, run, stop, tcp_listening, udp_bound, wait_until
from sensorweb import device_id, http_request

TCP_PORT = 12654
UDP_PORT = 12655
SECOND_ADDRESS = "127.0.0.2"
WAIT = 60.0  # the second instance's connections, under sanitizers on a loaded machine
REQUESTS = 20


def server_side_peers():
    """The source addresses of the established TCP connections to the relay port."""
    lines = run(["ss", "-tnH", "state", "established", "dport = :%d" % TCP_PORT]).stdout.splitlines()
    return sorted(line.split()[-2].rsplit(":", 1)[0] for line in lines if line.strip())


def body():
    program, work, variant = sys.argv[1], sys.argv[2], sys.argv[3]
    check(variant in ("on", "off"), "unknown variant %r" % variant)
    result = run(["ip", "addr", "add", SECOND_ADDRESS + "/8", "dev", "lo"])
    check(result.returncode == 0, "cannot add %s to lo: %s" % (SECOND_ADDRESS, result.stderr))
    first = second = None
    try:
        first = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "first")],
                                 stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
        first_out = OutputReader(first.stdout.fileno())
        end = first_out.wait_for("Config: ", timeout=30)
        check("Local Server" in first_out.text[:end], "the first instance is not in Local Server mode")
        wait_until(lambda: tcp_listening(TCP_PORT) and udp_bound(UDP_PORT), 10, "the first instance's ports")
        drain(first_out)

        second = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "second"),
                                   "--remote-keep-all", variant],
                                  stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
        second_out = OutputReader(second.stdout.fileno())
        second_id = device_id(second_out)
        end = second_out.wait_for("Config: ", timeout=30)
        check("Remote Server" in second_out.text[:end], "the second instance is not in Remote Server mode")
        drain(second_out)

        def listed():
            status, _, content = http_request("GET", "/videostreams.html")
            return status == 200 and ("Device %d" % second_id).encode() in content

        wait_until(listed, WAIT, "the second instance's device on the first's devices page", interval=0.5)
        both = ["127.0.0.1", SECOND_ADDRESS]
        if variant == "on":
            wait_until(lambda: server_side_peers() == both, WAIT, "a connection from each local address")
        else:
            wait_until(lambda: "Connections disconnected by priority" in second_out.text, WAIT,
                       "the older connection of the same rank disconnected by priority")
            wait_until(lambda: len(server_side_peers()) == 1, WAIT, "one connection to the server")

        # The device's pages through the first: every answer whole (status line, headers, page).
        base = "/DeviceInterface/%d/1/" % second_id
        for i in range(REQUESTS):
            try:
                status, headers, content = http_request("GET", base)
            except Exception as error:  # a reply without its status line is not HTTP/1.x
                raise Failure("request %d through the first failed: %r" % (i + 1, error))
            check(status == 200 and int(headers.get("content-length", "-1")) == len(content) > 0,
                  "request %d: status %d, headers %r, %d bytes" % (i + 1, status, headers, len(content)))

        time.sleep(2)  # anything disconnected by priority late would be gone by now
        peers = server_side_peers()
        if variant == "on":
            check(peers == both, "connections to the server after the requests: %r" % peers)
            check("disconnected by priority" not in second_out.text and
                  "Automatic disconnection by priority" not in second_out.text,
                  "a connection was disconnected by priority with keep-all on")
        else:
            check(len(peers) == 1, "connections to the server after the requests: %r" % peers)
        print("keep-all %s: connections from %s, %d pages whole" % (variant, peers, REQUESTS), flush=True)
        check(stop(second, timeout=20) == 0, "the second instance did not exit with 0")
        second = None
        check(stop(first, timeout=20) == 0, "the first instance did not exit with 0")
        first = None
    finally:
        for process in (second, first):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()


main(body)
