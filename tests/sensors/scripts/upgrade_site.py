"""Serves a folder over HTTP on loopback for the application upgrade tests.

usage: upgrade_site.py ROOT PORT_FILE STOP_FILE
Binds 127.0.0.1 on a port the system chooses, writes the port to PORT_FILE, and serves ROOT with
Python's own http.server until STOP_FILE appears (at most 120 s).
"""
import functools
import http.server
import os
import sys
import threading
import time

root, port_file, stop_file = sys.argv[1:4]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=root))
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
thread = threading.Thread(target=server.serve_forever, daemon=True)
thread.start()
deadline = time.time() + 120
while not os.path.exists(stop_file) and time.time() < deadline:
    time.sleep(0.02)
server.shutdown()
