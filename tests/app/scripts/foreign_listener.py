"""Another program (Python's HTTP server) holds TCP 12654: the utility falls back to Remote Server, finds
that the listener does not speak the relay protocol, says so once ("TCP port 12654 is used by another
program") and tries again at most a handful of times a minute, never in a loop.

Usage: foreign_listener.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import http.server
import os
import sys
import threading
import time

from programtest import check, main, stop
from sensorweb import start_program

WATCH_SECONDS = 25
MAX_CONNECTIONS = 4  # one attempt at start, then one every 10 s


class CountingHandler(http.server.BaseHTTPRequestHandler):
    connections = 0
    lock = threading.Lock()

    def setup(self):
        with CountingHandler.lock:
            CountingHandler.connections += 1
        self.request.settimeout(5)
        super().setup()

    def do_GET(self):
        self.send_error(404)

    def log_message(self, *args):
        pass


def body():
    program, work = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 12654), CountingHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    process = None
    try:
        process, output = start_program(program, os.path.join(work, "data"))
        end = output.wait_for("Config: ")
        check("Remote Server" in output.text[:end], "the utility did not fall back to Remote Server")
        started = time.monotonic()
        output.wait_for("TCP port 12654 is used by another program", 15)
        while time.monotonic() - started < WATCH_SECONDS:
            output.pump(0.2)
        with CountingHandler.lock:
            connections = CountingHandler.connections
        print("%d connections in %d s; %d log lines" % (connections, WATCH_SECONDS, output.text.count("\n")),
              flush=True)
        check(connections <= MAX_CONNECTIONS,
              "%d connections to the other program in %d s:\n%s" % (connections, WATCH_SECONDS, output.text[-3000:]))
        check(output.text.count("TCP port 12654 is used by another program") == 1,
              "the other program was not named exactly once:\n" + output.text[-3000:])
        check(output.text.count("\n") < 60, "too many log lines:\n" + output.text[-3000:])
        check(stop(process) == 0, "the utility did not exit with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()
        server.shutdown()


main(body)
