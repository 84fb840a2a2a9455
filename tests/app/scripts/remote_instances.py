"""Instances of the program for the Remote Server scenarios: one runs the relay server, the others
connect to it as devices, each instance in a network namespace of its own.

Topology "loopback": every instance runs in the caller's namespace (a fresh one with only `lo`); a
device instance finds the relay ports taken and connects to 127.0.0.1 by itself.
Topology "veth": the server instance runs in the caller's namespace, on a bridge with 10.9.0.1/24;
each device instance runs in a namespace of its own (its loopback and eth8 with 10.9.0.N/24, the
other end of a veth pair on that bridge). There its ports are free, so it starts in Local Server mode
and is sent "remote" and "connect 10.9.0.1" on its console, as a user would type them.

Device instances run the terminal console on a pipe, so that the scenarios can type commands; every
output is read on a thread of its own (a full pipe would stop the program's logging)."""
import os
import signal
import subprocess
import sys
import time

from programtest import Failure, OutputReader, check, drain, print_thread_stacks, program_env, run, stop, wait_until
from sensorweb import http_request

SERVER_ADDRESS = {"loopback": "127.0.0.1", "veth": "10.9.0.1"}
BRIDGE = "br9"
# The server's access file: devices from other hosts (the veth pair) log in as loopback ones do.
ACCESS = "<Access DefaultLevel='6' AcceptUnknownUsers='false' AcceptUnknownDevices='true'/>"


def ip(*args, netns_pid=None):
    argv = ["ip"] + list(args)
    if netns_pid is not None:
        argv = ["nsenter", "-t", str(netns_pid), "-n"] + argv
    result = run(argv)
    check(result.returncode == 0, "%s: %s" % (" ".join(argv), result.stderr.strip()))


def listed(did, host="127.0.0.1"):
    """A probe: whether the server's devices page at `host` lists device `did`."""
    def probe():
        try:
            status, _, content = http_request("GET", "/videostreams.html", host=host, timeout=3)
        except OSError:
            return False
        return status == 200 and ("Device %d" % did).encode() in content
    return probe


class Instance:
    """One running program: its process, its output and, for a device instance, its console."""

    def __init__(self, name, process):
        self.name = name
        self.process = process
        self.out = OutputReader(process.stdout.fileno())
        self.reader = None
        self.ended = []  # ended processes, kept so that their output descriptors stay theirs

    def follow(self):
        """Reads the output on a thread from now on (after the start lines were waited for)."""
        if self.reader is None:
            self.reader = drain(self.out)

    @property
    def text(self):
        return self.out.text

    def mark(self):
        return len(self.out.text)

    def type(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def wait_for(self, needle, timeout=30, start=0):
        """As OutputReader.wait_for, also while a thread reads the output."""
        if self.reader is None:
            return self.out.wait_for(needle, timeout, start)
        found = wait_until(lambda: self.out.text.find(needle, start) + 1, timeout,
                           "%r in the %s instance's output:\n%s" % (needle, self.name, self.out.text[-3000:]),
                           interval=0.1)
        return found - 1 + len(needle)

    def stop(self, sig=signal.SIGTERM):
        code = stop(self.process, sig)
        self._retire()
        return code

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._retire()

    def _retire(self):
        """Forgets the ended process, but keeps its output pipe open until the reader thread saw the
        pipe's end (10 s at most) and after: the reader reads by descriptor number, and a number closed
        while it still reads could be given to the next instance's pipe, whose output it would take."""
        if self.process is None:
            return
        self.ended.append(self.process)
        if self.reader is not None:
            self.reader.join(timeout=10)
        self.process = None


class Topology:
    """Starts the instances of one topology; `close` ends every process and namespace it made."""

    def __init__(self, kind, program, work):
        check(kind in SERVER_ADDRESS, "unknown topology %r" % kind)
        self.kind = kind
        self.program = program
        self.work = work
        self.server_address = SERVER_ADDRESS[kind]
        self.holders = []  # processes that keep the device namespaces open
        self.instances = []
        if kind == "veth":
            ip("link", "add", BRIDGE, "type", "bridge")
            ip("addr", "add", self.server_address + "/24", "dev", BRIDGE)
            ip("link", "set", BRIDGE, "up")

    def _namespace(self, number):
        """A new namespace joined to the bridge; returns the pid that holds it open."""
        holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        self.holders.append(holder)
        outer = "veth9d%d" % number
        # The holder exists before its unshare is done: until then its pid names this namespace, and a
        # veth end sent "into" it would stay here. Its own namespace is waited for.
        own = os.readlink("/proc/self/ns/net")

        def unshared():
            try:
                return os.readlink("/proc/%d/ns/net" % holder.pid) != own
            except OSError:
                return False

        wait_until(unshared, 5, "the device namespace")
        ip("link", "add", outer, "type", "veth", "peer", "name", "eth8", "netns", str(holder.pid))
        ip("link", "set", outer, "master", BRIDGE, "up")
        ip("link", "set", "lo", "up", netns_pid=holder.pid)
        ip("addr", "add", "10.9.0.%d/24" % (number + 1), "dev", "eth8", netns_pid=holder.pid)
        ip("link", "set", "eth8", "up", netns_pid=holder.pid)
        wait_until(lambda: "state UP" in run(["nsenter", "-t", str(holder.pid), "-n", "ip", "link", "show",
                                              "eth8"]).stdout, 5, "eth8 up in the device namespace")
        return holder.pid

    def start_server(self, name="server", extra=(), console=False, access_file=True):
        """An instance that runs the relay server (with `console`, on a console the scenario types to;
        without `access_file`, with none: then only this machine's peers are trusted)."""
        access = os.path.join(self.work, "access.xml")
        if not access_file:
            access = os.path.join(self.work, "no-access.xml")
        elif not os.path.exists(access):
            with open(access + ".tmp", "w") as f:
                f.write(ACCESS)
            os.rename(access + ".tmp", access)
        argv = [self.program, "--view", "terminal" if console else "headless",
                "--data-root", os.path.join(self.work, name), "--access-file", access] + list(extra)
        instance = Instance(name, subprocess.Popen(argv, stdin=subprocess.PIPE if console else None,
                                                   stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env()))
        self.instances.append(instance)
        try:
            end = instance.wait_for("Config: ")
        except Failure:
            print_thread_stacks(instance.process.pid)
            raise
        check("Local Server" in instance.text[:end], "the %s instance is not in Local Server mode" % name)
        return instance

    def start_device(self, name, transport, wire=None, extra=(), beside_server=False):
        """A device instance connected (or connecting) to the server with `transport`; with
        `beside_server`, in the server's own namespace whatever the topology (it finds the relay ports
        taken and connects by itself)."""
        argv = [self.program, "--view", "terminal", "--data-root", os.path.join(self.work, name),
                "--remote-transport", transport] + list(extra)
        if wire:
            argv += ["--wire", wire]
        own_namespace = self.kind == "veth" and not beside_server
        if own_namespace:
            argv = ["nsenter", "-t", str(self._namespace(len(self.holders) + 1)), "-n", "--"] + argv
        instance = Instance(name, subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                   stderr=sys.stderr, env=program_env()))
        self.instances.append(instance)
        end = instance.wait_for("Config: ")
        if not own_namespace:
            check("Remote Server" in instance.text[:end], "the %s instance is not in Remote Server mode" % name)
        else:
            check("Local Server" in instance.text[:end], "the %s instance is not in Local Server mode" % name)
            instance.type("remote")
            instance.type("connect " + self.server_address)
            instance.wait_for("Address: " + self.server_address, 10, end)
        return instance

    def close(self):
        """Ends everything; after a failure (an exception under way) each instance's last output is
        printed first, to show why."""
        if sys.exc_info()[0] is not None:
            for instance in self.instances:
                print("---- last output of the %s instance ----\n%s" % (instance.name, instance.text[-4000:]),
                      flush=True)
                with open(os.path.join(self.work, instance.name + ".log"), "a") as f:
                    f.write(instance.text)
        for instance in reversed(self.instances):
            instance.kill()
        for holder in self.holders:
            holder.kill()
            holder.wait()
        if self.kind == "veth":
            run(["ip", "link", "del", BRIDGE])
