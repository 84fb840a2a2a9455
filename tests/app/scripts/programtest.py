"""Helpers for the tests that start the utility as a process: bounded waits, output readers, sockets,
large seeded files, the process's peak memory and a release site for the upgrade."""
import functools
import hashlib
import http.server
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from nginx_site import NginxSite  # noqa: E402,F401  (nginx as the release site, for the scripts)
from tls10_server import tls10_context  # noqa: E402,F401  (the release site's TLS, for the scripts)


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

    def wait_for(self, needle, timeout=30, start=0):
        """Returns the index just after the first `needle` at or after `start` (the default bound is
        for a program starting on a loaded machine, which can take many times its idle second)."""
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


def drain(reader):
    """Keeps reading an instance's output on a thread of its own so that its log never blocks it; the
    thread (returned) ends when the output closes (the instance ended)."""
    def pump():
        while not reader.closed:
            reader.pump(0.2)
    thread = threading.Thread(target=pump, daemon=True)
    thread.start()
    return thread


def print_thread_stacks(pid):
    """Prints every thread's stack of a process that hangs (through gdb, when it is installed), so that
    a failed run shows where it waits."""
    if shutil.which("gdb") is None:
        return
    try:
        result = run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "thread apply all bt"], timeout=60)
    except subprocess.TimeoutExpired:
        return
    print("---- threads of process %d ----\n%s" % (pid, result.stdout[-20000:]), flush=True)


def stop(process, sig=signal.SIGTERM, timeout=20):
    """Sends `sig` and returns the exit code; Failure when the process does not end within `timeout`
    (it ends within a second on an idle machine; the bound is for a hang, on a loaded one)."""
    process.send_signal(sig)
    try:
        return process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        print_thread_stacks(process.pid)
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


def release_site_handler(chunk, pause=0.0, hold_wait=60):
    """A handler class serving a release site's folder. An installer (".exe") goes out `chunk` bytes at
    a time, `pause` seconds apart. While the class's `cut_after` is set, an installer's reply announces
    the whole length but carries only that many bytes before the connection is dropped; while
    `hold_after` is set, it stops after that many bytes until `release` is set (at most `hold_wait`
    seconds), then goes on. Each call makes a class of its own, so its settings are its own."""

    class SiteHandler(http.server.SimpleHTTPRequestHandler):
        cut_after = None
        hold_after = None
        release = threading.Event()

        def log_message(self, *args):
            pass

        def copyfile(self, source, outputfile):
            if not self.path.endswith(".exe"):
                shutil.copyfileobj(source, outputfile)
                return
            cut, hold = SiteHandler.cut_after, SiteHandler.hold_after
            sent = 0
            while cut is None or sent < cut:
                if hold is not None and sent >= hold:
                    SiteHandler.release.wait(hold_wait)
                    hold = None
                step = chunk
                for limit in (cut, hold):
                    if limit is not None:
                        step = min(step, limit - sent)
                data = source.read(step)
                if not data:
                    return
                try:
                    outputfile.write(data)
                except OSError:  # the program went away or cancelled
                    self.close_connection = True
                    return
                sent += len(data)
                if pause:
                    time.sleep(pause)
            self.close_connection = True

    return SiteHandler


def make_release_site(root, release, product, installer, size, seed):
    """The release folder ROOT/dlds/RELEASE/PRODUCT with the installer (`size` bytes drawn from `seed`)
    and its SHA-256 digest beside it; returns the digest (hex)."""
    folder = os.path.join(root, "dlds", release, product)
    os.makedirs(folder)
    expected = write_random_file(os.path.join(folder, installer), size, seed)
    with open(os.path.join(folder, installer + ".sha256"), "w") as f:
        f.write("%s  %s\n" % (expected, installer))
    return expected


def start_release_site(root, port, handler, context=None):
    """Serves ROOT on 127.0.0.1:`port` with `handler` (over TLS with `context`) on a thread of its own;
    returns the server (its shutdown() stops it)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(handler, directory=root))
    server.daemon_threads = True
    if context is not None:
        # The handshake runs on the request's own thread, not in accept(); a refused one is expected.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        server.handle_error = lambda request, address: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server

