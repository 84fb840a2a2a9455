"""The system calls the running program makes for a small stored file asked again and again over one
keep-alive connection, watched with strace: each request is taken with one receive and no peek (a
readiness report of bytes that nobody read since is believed; only a report of the peer's shutdown is
checked with a peek), and the file (a software update, everyone's), unchanged since the request before
the trace read and kept it, is looked up by one status query of its path that follows no link, and
never opened. Once the file changes, the next request opens it again and gets it as it now stands.
The answers are byte-identical to the file, from Python's http.client and from a raw socket whose last
request comes with the close of its sending side (the answer still comes whole, then the program
closes too).

Usage: keep_alive_calls.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import http.client
import os
import re
import socket
import subprocess
import sys
import time

from programtest import check, main, program_env, stop, tcp_listening, wait_until

PORT = 12654
PATH = "/SoftwareUpdates/small.bin"
REQUESTS = 40
SMALL = bytes((i * 131 + 7) & 0xFF for i in range(4096))
CHANGED = bytes((i * 17 + 3) & 0xFF for i in range(4096))


def raw_requests(count):
    """`count` requests on one raw socket, the last sent together with the shutdown of its side; returns
    everything that came before the program closed."""
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % PATH).encode()
    data = b""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        for i in range(count):
            s.sendall(request)
            if i == count - 1:
                s.shutdown(socket.SHUT_WR)
                break
            while data.count(SMALL) < i + 1:
                chunk = s.recv(65536)
                check(chunk, "the program closed after %d answers" % data.count(SMALL))
                data += chunk
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def body():
    program, work = sys.argv[1], sys.argv[2]
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(data, "SoftwareUpdates"))
    with open(os.path.join(data, "SoftwareUpdates", "small.bin"), "wb") as f:
        f.write(SMALL)
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write("<Access DefaultLevel='6'/>")
    os.chmod(access, 0o600)
    log = open(os.path.join(work, "program.log"), "w")
    process = subprocess.Popen([program, "--view", "headless", "--listen", "127.0.0.1", "--access-file", access,
                                "--data-root", data], stdout=log, stderr=subprocess.STDOUT, env=program_env())
    tracer = None
    try:
        wait_until(lambda: tcp_listening(PORT), 30, "the program listening")
        # A file changed within the second before its read is served but not kept: let it settle.
        time.sleep(1.2)
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        connection.request("GET", PATH)  # warm: reads and keeps the file; not counted
        check(connection.getresponse().read() == SMALL, "the warm-up answer differs from the file")
        trace = os.path.join(work, "trace.txt")
        threads = ["-p%s" % t for t in os.listdir("/proc/%d/task" % process.pid)]
        calls = "trace=recvfrom,openat,openat2,newfstatat,statx,faccessat,faccessat2"
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, "-e", calls] + threads,
                                  stderr=subprocess.DEVNULL)
        # strace reports nothing when attached; wait until a probe request shows up in the trace.
        def traced():
            probe = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
            probe.request("GET", "/SoftwareUpdates/probe.bin")
            probe.getresponse().read()
            probe.close()
            return os.path.exists(trace) and "probe.bin" in open(trace).read()
        wait_until(traced, 20, "strace attached", interval=0.2)
        marker = len(open(trace).read())
        for _ in range(REQUESTS):
            connection.request("GET", PATH)
            response = connection.getresponse()
            check(response.status == 200 and response.read() == SMALL, "a keep-alive answer differs from the file")
        connection.close()
        raw = raw_requests(3)
        check(raw.count(b"HTTP/1.1 200") == 3 and raw.count(SMALL) == 3,
              "the raw socket got %d answers, %d files" % (raw.count(b"HTTP/1.1 200"), raw.count(SMALL)))
        time.sleep(0.5)  # the program's reads of both ends are in the trace
        changed_at = len(open(trace).read())
        with open(os.path.join(data, "SoftwareUpdates", "small.bin"), "r+b") as f:
            f.write(CHANGED)  # in place: the same file, the same size
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        connection.request("GET", PATH)
        check(connection.getresponse().read() == CHANGED, "the changed file was not answered as it stands")
        connection.close()
        time.sleep(0.5)
        tracer.terminate()
        tracer.wait(10)
        tracer = None
        everything = open(trace).read()
        reopened = [line for line in everything[changed_at:].splitlines()
                    if re.search(r"openat2?\(.*small\.bin", line)]
        check(len(reopened) == 1, "%d opens of the changed file for its one request" % len(reopened))
        calls = everything[marker:changed_at].splitlines()
        peeks = [line for line in calls if "MSG_PEEK" in line]
        receives = [line for line in calls if "recvfrom(" in line and "MSG_PEEK" not in line]
        opens = [line for line in calls if re.search(r"openat2?\(.*small\.bin", line)]
        lookups = [line for line in calls if re.search(r"(stat\w*|access\w*)\(.*small\.bin", line)]
        unlinked = [line for line in lookups if "AT_SYMLINK_NOFOLLOW" in line]
        requests = REQUESTS + 3
        # Each request is one receive, and the end of each connection one more. A report of the peer's
        # shutdown is checked with a peek: the end of each connection (the probe's too), and the raw
        # socket's last request, which came with it.
        check(len(peeks) <= 4, "%d peeks for %d requests:\n%s" % (len(peeks), requests, "\n".join(peeks[:5])))
        check(len(receives) <= requests + 4, "%d receives for %d requests" % (len(receives), requests))
        check(not opens, "%d opens of the unchanged file for %d requests:\n%s" %
              (len(opens), requests, "\n".join(opens[:4])))
        check(len(lookups) == requests and len(unlinked) == requests,
              "%d lookups of the file (%d following no link) for %d requests:\n%s" %
              (len(lookups), len(unlinked), requests, "\n".join(lookups[:4])))
    finally:
        if tracer is not None:
            tracer.kill()
            tracer.wait()
        check(stop(process) == 0, "the program did not end cleanly")
        log.close()


if __name__ == "__main__":
    main(body)
