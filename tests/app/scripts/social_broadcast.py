"""The social-network broadcast announcement (--social-broadcast): a Python http.server on loopback
plays the service. Once the program's relay server runs it opens a web-request conversation to the
service and sends "GET /commonapi/StartBroadcastFromVeltrano?..." with the parameters given (the
default location standing in for a device position), its Host and "Accept: text/xml"; the service
answers with a broadcast address in "<response><broadcastURL>", which the program takes as the
configuration device's first media output stream ("Setting new media output stream for social
network" in its log, the address trimmed). SIGTERM still ends the program with 0.

Usage: social_broadcast.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import http.server
import os
import subprocess
import sys
import threading
import urllib.parse

from programtest import Drain, check, main, program_env, stop, wait_until

BROADCAST_URL = "rtmp://127.0.0.1:1/live/hall"
REPLY = ("<?xml version=\"1.0\"?>\n<response><status>ok</status>"
         "<broadcastURL>\n\t %s \r\n</broadcastURL></response>" % BROADCAST_URL).encode()


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # the conversation stays open after the reply
    requests = []
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        with Service.lock:
            Service.requests.append(("GET", self.path, dict(self.headers)))
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def do_HEAD(self):
        with Service.lock:
            Service.requests.append(("HEAD", self.path, dict(self.headers)))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


def body():
    program, work = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    option = ("127.0.0.1:%d?channelID=7&toRecord=1&currentGPSLocation=45.100000%%2C7.200000"
              "&broadcastName=Hall%%20One&uchgId=%s" % (port, "u" * 40))
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data"),
                                "--social-broadcast", option], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=program_env())
    out = Drain(process.stdout)
    try:
        wait_until(lambda: Service.requests, 30, "the broadcast request")
        method, path, headers = Service.requests[0]
        check(method == "GET", "the first request was %s %s" % (method, path))
        target, _, query = path.partition("?")
        check(target == "/commonapi/StartBroadcastFromVeltrano", "request target %r" % target)
        fields = urllib.parse.parse_qsl(query, keep_blank_values=True)
        expected = [("channelID", "7"), ("toRecord", "1"), ("currentGPSLocation", "45.100000,7.200000"),
                    ("broadcastName", "Hall One"), ("uchgId", "u" * 30)]
        check(fields == expected, "query %r, expected %r" % (fields, expected))
        check(headers.get("Host") == "127.0.0.1:%d" % port, "Host %r" % headers.get("Host"))
        check(headers.get("Accept") == "text/xml", "Accept %r" % headers.get("Accept"))
        wait_until(lambda: out.has("Sending broadcast web request to social network 1"), 15, "the request logged")
        wait_until(lambda: out.has("Setting new media output stream for social network"), 15,
                   "the reply handled:\n" + out.tail())
        check(out.has(BROADCAST_URL), "the broadcast address (trimmed) is not in the log:\n" + out.tail())
        check(not out.has("Invalid reply code from social network 1 web service"), out.tail())
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()
        server.shutdown()


main(body)
