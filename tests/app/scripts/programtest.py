"""Helpers for the tests that start the utility as a process: bounded waits, output readers, sockets,
large seeded files and the process's peak memory."""
import hashlib
import os
import random
import re
import select
import signal
import subprocess
import threading
import time


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


MIB = 1 << 20


def write_random_file(path, size, seed):
    """Writes `size` random bytes drawn from `seed` to `path`, a few MiB at a time; returns their
    SHA-256 (hex)."""
    rng = random.Random(seed)
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = rng.randbytes(min(left, 4 * MIB))
            digest.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    return digest.hexdigest()


def sha256_of(path):
    """The SHA-256 (hex) of the file at `path`, read a few MiB at a time."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(4 * MIB)
            if not chunk:
                return digest.hexdigest()
            digest.update(chunk)


def peak_kb(pid):
    """The peak resident memory (VmHWM) of process `pid` in KiB; 0 when it is not known."""
    with open("/proc/%d/status" % pid) as f:
        found = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
    return int(found.group(1)) if found else 0


def wait_until(probe, timeout, what, interval=0.05):
    """Polls `probe` until it returns a true value (returned) or `timeout` seconds pass (Failure)."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def run(argv, timeout=10):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def tcp_listening(port):
    return "LISTEN" in run(["ss", "-ltnH", "sport = :%d" % port]).stdout


def udp_bound(port):
    return run(["ss", "-lunH", "sport = :%d" % port]).stdout.strip() != ""


def tcp_established_to(port):
    return run(["ss", "-tnH", "state", "established", "( dport = :%d )" % port]).stdout.strip() != ""


class OutputReader:
    """Collects what a descriptor yields and waits, bounded, for text to appear in it."""

    def __init__(self, fd):
        self.fd = fd
        self.text = ""
        self.closed = False

    def pump(self, timeout):
        if self.closed:
            return
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return
        self.text += data.decode("utf-8", "replace")

    def wait_for(self, needle, timeout=15, start=0):
        """Returns the index just after the first `needle` at or after `start`."""
        deadline = time.monotonic() + timeout
        while True:
            index = self.text.find(needle, start)
            if index >= 0:
                return index + len(needle)
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.closed:
                raise Failure("output never showed %r; it was:\n%s" % (needle, self.text[-4000:]))
            self.pump(min(remaining, 0.2))


class Drain:
    """Reads a process's output pipe all the time on a thread of its own (a full pipe would stop the
    program's logging) and keeps the text."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()
        self.text = ""
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            data = os.read(self.stream.fileno(), 65536)
            if not data:
                return
            with self.lock:
                self.text += data.decode("utf-8", "replace")

    def has(self, needle):
        with self.lock:
            return needle in self.text

    def count(self, needle):
        with self.lock:
            return self.text.count(needle)

    def tail(self):
        with self.lock:
            return self.text[-3000:]


def stop(process, sig=signal.SIGTERM, timeout=5):
    """Sends `sig` and returns the exit code; Failure when the process does not end within `timeout`."""
    process.send_signal(sig)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise Failure("the program did not end within %d s of signal %d" % (timeout, sig))


def program_env(extra=None, display=False):
    env = dict(os.environ)
    if not display:
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
    if extra:
        env.update(extra)
    return env


def main(body):
    try:
        body()
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        raise SystemExit(1)
    print("PASSED", flush=True)
