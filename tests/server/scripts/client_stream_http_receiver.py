#!/usr/bin/env python3
"""An HTTP server that takes one chunked upload, for the HTTP-FLV client stream tests.

Usage: client_stream_http_receiver.py OUT_DIR

Listens on a free loopback port and writes it to OUT_DIR/port. Takes POST requests with a chunked
body: writes the request line and header to OUT_DIR/head.txt, the decoded body to OUT_DIR/body.flv,
and when the body ends (its zero-length chunk, or the connection's end) OUT_DIR/done holding
"complete" or "cut". Every wait is bounded.
"""
import http.server
import os
import socket
import sys
import threading

TIMEOUT = 90.0


class Handler(http.server.BaseHTTPRequestHandler):
    out_dir = "."

    def do_POST(self):
        self.connection.settimeout(TIMEOUT)
        with open(os.path.join(self.out_dir, "head.txt"), "w") as f:
            f.write(self.requestline + "\r\n" + str(self.headers))
        state = "cut"
        with open(os.path.join(self.out_dir, "body.flv"), "wb") as body:
            try:
                while True:
                    line = self.rfile.readline(100)
                    if not line:
                        break
                    size = int(line.strip().split(b";")[0], 16)
                    if size == 0:
                        self.rfile.readline(100)
                        state = "complete"
                        break
                    data = self.rfile.read(size)
                    body.write(data)
                    if len(data) < size or self.rfile.readline(100) != b"\r\n":
                        break
            except (OSError, ValueError):
                pass
        with open(os.path.join(self.out_dir, "done"), "w") as f:
            f.write(state)
        if state == "complete":
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


def main(argv):
    Handler.out_dir = argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(os.path.join(argv[1], "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(argv[1], "port.tmp"), os.path.join(argv[1], "port"))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    done = os.path.join(argv[1], "done")
    stop = os.path.join(argv[1], "stop")
    event = threading.Event()
    for _ in range(int(TIMEOUT * 10)):
        if os.path.exists(done) or os.path.exists(stop):
            break
        event.wait(0.1)
    event.wait(0.2)  # the answer to a complete body goes out
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
