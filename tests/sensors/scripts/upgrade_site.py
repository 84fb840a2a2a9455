"""Serves a folder over HTTP on loopback for the application upgrade tests.

usage: upgrade_site.py ROOT PORT_FILE STOP_FILE [CERT KEY]
Binds 127.0.0.1 on a port the system chooses, writes the port to PORT_FILE, and serves ROOT with
Python's own http.server until STOP_FILE appears (at most 120 s). With CERT and KEY (PEM) it serves
HTTPS instead, as TLS 1.0 only with the RSA key-exchange suites of the program's own client.
"""
import functools
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from tls10_server import tls10_context  # noqa: E402

root, port_file, stop_file = sys.argv[1:4]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=root))
if len(sys.argv) > 5:
    context = tls10_context(sys.argv[4], sys.argv[5])
    # The handshake runs on the request's own thread, not in accept().
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    server.handle_error = lambda request, address: None  # a refused handshake is the tests' business
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
thread = threading.Thread(target=server.serve_forever, daemon=True)
thread.start()
deadline = time.time() + 120
while not os.path.exists(stop_file) and time.time() < deadline:
    time.sleep(0.02)
server.shutdown()
