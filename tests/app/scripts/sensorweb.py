"""Helpers of the sensor-page scenarios: the coordinator simulator, the program with a wire, HTTP
requests through the relay server, and headless Chromium screenshots."""
import concurrent.futures
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time

from programtest import Failure, OutputReader, check, program_env, run, wait_until

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SIMULATOR = os.path.join(SOURCE, "tests", "tools", "wire_simulator.py")

NOT_FOUND = (b"HTTP/1.1 404 Not Found\r\nContent-Length: 86\r\n\r\n"
             b"<html><head><title>Not Found</title></head><body><h1>Page Not Found</h1></body></html>")


class Simulator:
    """wire_simulator.py with `sensors` sensors on the bus directory `bus`."""

    def __init__(self, bus, sensors=3, lifetime=150):
        os.makedirs(bus, exist_ok=True)
        self.bus = bus
        self.control = os.path.join(bus, "control.sock")
        self.process = subprocess.Popen([sys.executable, SIMULATOR, "--dir", bus, "--sensors", str(sensors),
                                         "--presence", "--lifetime", str(lifetime)],
                                        stdout=subprocess.DEVNULL, stderr=sys.stderr)
        wait_until(lambda: os.path.exists(self.control), 10, "the simulator's control socket")

    def ask(self, request):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
            conn.settimeout(5)
            conn.connect(self.control)
            conn.sendall((json.dumps(request) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.decode())

    def stat(self, key):
        answer = self.ask({"cmd": "stat", "key": key})
        check(answer.get("ok"), "simulator stat %s: %r" % (key, answer))
        return answer["value"]

    def param(self, address, pid):
        answer = self.ask({"cmd": "param", "address": address, "id": pid})
        check(answer.get("ok"), "simulator param %d of %d: %r" % (pid, address, answer))
        return bytes.fromhex(answer["hex"])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def start_program(program, data_root, wire=None):
    argv = [program, "--view", "headless", "--data-root", data_root]
    if wire:
        argv += ["--wire", wire]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
    return process, OutputReader(process.stdout.fileno())


def device_id(output):
    end = output.wait_for("Config: ")
    match = re.search(r"Device ID: (\d+)", output.text[:end])
    check(match is not None, "no device id line in:\n" + output.text[:end])
    return int(match.group(1))


def http_request(method, url_path, body=None, host="127.0.0.1", port=12654, source=None, timeout=10,
                 headers=None):
    """One request on its own connection (with `headers` added): (status, headers dict, body bytes)."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        headers = dict(headers or {})
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, url_path, body=body, headers=headers)
        reply = conn.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        conn.close()


def raw_get(url_path, host="127.0.0.1", port=12654, timeout=10):
    """The bytes the server answers to a GET, up to the close or the first complete response."""
    with socket.create_connection((host, port), timeout=timeout) as conn:
        conn.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" %
                      (url_path, host, port)).encode())
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            match = re.search(rb"Content-Length: (\d+)", head)
            if sep and match and len(rest) >= int(match.group(1)):
                break
        return data


def meta_refresh_target(body):
    match = re.search(rb"http-equiv='refresh' content='\d+;url=([^']*)'", body)
    return match.group(1).decode() if match else None


def config_page_served(base):
    """Whether the device's Config page at `base` ("/DeviceInterface/ID/1/") answers 200 with its
    refresh to the devices list (False while the server or the device cannot be reached)."""
    try:
        status, _, content = http_request("GET", base, timeout=3)
    except OSError:
        return False
    return status == 200 and meta_refresh_target(content) == "main_devices"


def sensor_addresses(body):
    return sorted({int(a) for a in re.findall(rb"edit_general_device\?address=(\d+)", body)})


def screenshot(url, path, timeout=90):
    """Headless Chromium's picture of `url` into `path`; Failure when none was written. The page is
    given 3 s of virtual time, so that an immediate meta refresh (the Config address) is followed."""
    if os.path.exists(path):
        os.unlink(path)
    profile = path + ".profile"
    result = run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                  "--no-first-run", "--disable-extensions", "--disable-background-networking",
                  "--disable-sync", "--disable-component-update", "--virtual-time-budget=3000",
                  "--user-data-dir=" + profile, "--window-size=1024,768", "--screenshot=" + path, url],
                 timeout=timeout)
    subprocess.run(["rm", "-rf", profile])
    check(os.path.exists(path) and os.path.getsize(path) > 1000,
          "no screenshot of %s: %s" % (url, result.stderr[-2000:]))


def screenshots(shots, workers=4):
    """screenshot() of every (url, path), `workers` browsers at a time."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for future in [pool.submit(screenshot, url, path) for url, path in shots]:
            future.result()
