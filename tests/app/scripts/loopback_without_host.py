"""A request without Host (as HTTP/1.0 tools send it) from a loopback peer is local, for HTTP as for
RTSP: with no access file a sensor page answers it at once with 200. One whose Host names another site,
and one from an address that is not loopback, still count as remote and get the 401 challenge.

Usage: loopback_without_host.py PROGRAM WORKDIR (run inside a fresh network namespace, as root: it adds
an address that is not loopback to the namespace's lo)."""
import os
import socket
import subprocess
import sys
import time

from programtest import check, main, stop, tcp_listening, wait_until
from sensorweb import device_id, start_program

REMOTE = "10.77.0.2"


def status_of(path, host_line, source="127.0.0.1"):
    """The status code of a bare HTTP/1.0 GET of `path` from `source` (with `host_line` when given)."""
    request = "GET %s HTTP/1.0\r\n%s\r\n" % (path, host_line + "\r\n" if host_line else "")
    with socket.create_connection((source, 12654), timeout=10, source_address=(source, 0)) as conn:
        conn.sendall(request.encode())
        data = b""
        while b"\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    check(data.startswith(b"HTTP/1.1 "), "no status line: %r" % data[:200])
    return int(data[9:12])


def body():
    program, work = sys.argv[1], sys.argv[2]
    check(subprocess.run(["ip", "addr", "add", REMOTE + "/32", "dev", "lo"]).returncode == 0, "no remote address")
    process, output = start_program(program, os.path.join(work, "data"))
    try:
        page = "/DeviceInterface/%d/1/main_devices" % device_id(output)
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        cases = [
            ("no Host from loopback", None, "127.0.0.1", 200),
            ("a local Host from loopback", "Host: 127.0.0.1:12654", "127.0.0.1", 200),
            ("another site's Host from loopback", "Host: evil.example", "127.0.0.1", 401),
            ("no Host from another address", None, REMOTE, 401),
        ]
        for name, host_line, source, expected in cases:
            started = time.monotonic()
            status = status_of(page, host_line, source)
            check(status == expected, "%s: %d, not %d" % (name, status, expected))
            print("%s: %d after %.1f s" % (name, status, time.monotonic() - started), flush=True)
        check(stop(process) == 0, "the program did not exit with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
