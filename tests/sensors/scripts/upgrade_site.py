"""Serves a folder over HTTP on loopback for the application upgrade tests.

usage: upgrade_site.py ROOT PORT_FILE STOP_FILE [CERT KEY | --chunked | --nginx]
Binds 127.0.0.1 on a port the system chooses, writes the port to PORT_FILE, and serves ROOT with
Python's own http.server until STOP_FILE appears (at most 120 s). With CERT and KEY (PEM) it serves
HTTPS instead, as TLS 1.0 only with the RSA key-exchange suites of the program's own client. With
--chunked every 200 reply goes out chunked (chunks of changing sizes, with an extension each and a
trailer field). With --nginx nginx serves ROOT instead, with its generated listings (autoindex, sent
chunked to HTTP/1.1 clients); its configuration and log go beside PORT_FILE.
"""
import functools
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from nginx_site import NginxSite  # noqa: E402
from tls10_server import tls10_context  # noqa: E402

root, port_file, stop_file = sys.argv[1:4]
options = sys.argv[4:]
CHUNK_SIZES = (1, 100, 4096, 65536, 7)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class ChunkedHandler(QuietHandler):
    """Sends every 200 reply chunked over HTTP/1.1, closing the connection after it."""
    protocol_version = "HTTP/1.1"
    chunked = False

    def send_response(self, code, message=None):
        self.chunked = code == 200
        super().send_response(code, message)

    def send_header(self, keyword, value):
        if self.chunked and keyword.lower() == "content-length":
            return
        super().send_header(keyword, value)

    def end_headers(self):
        if self.chunked:
            super().send_header("Transfer-Encoding", "chunked")
        super().send_header("Connection", "close")
        self.close_connection = True
        super().end_headers()

    def copyfile(self, source, outputfile):
        if not self.chunked:
            super().copyfile(source, outputfile)
            return
        turn = 0
        while True:
            data = source.read(CHUNK_SIZES[turn % len(CHUNK_SIZES)])
            turn += 1
            if not data:
                break
            outputfile.write(b"%X;turn=%d\r\n%s\r\n" % (len(data), turn, data))
        outputfile.write(b"0\r\nX-Chunks: %d\r\n\r\n" % turn)


def write_port(port):
    with open(port_file + ".tmp", "w") as out:
        out.write(str(port))
    os.rename(port_file + ".tmp", port_file)


def wait_for_stop():
    deadline = time.time() + 120
    while not os.path.exists(stop_file) and time.time() < deadline:
        time.sleep(0.02)


def serve_nginx():
    site = NginxSite(root, 0, os.path.dirname(os.path.abspath(port_file)))
    try:
        write_port(site.port)
        wait_for_stop()
    finally:
        site.shutdown()


if options == ["--nginx"]:
    serve_nginx()
    sys.exit(0)
handler = ChunkedHandler if options == ["--chunked"] else QuietHandler
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(handler, directory=root))
# A refused handshake or a client that hangs up on a refused reply is the tests' business.
server.handle_error = lambda request, address: None
if len(options) == 2:
    context = tls10_context(options[0], options[1])
    # The handshake runs on the request's own thread, not in accept().
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
write_port(server.server_address[1])
thread = threading.Thread(target=server.serve_forever, daemon=True)
thread.start()
wait_for_stop()
server.shutdown()
