"""The running program's push and WebSocket conversations carry what the protocol gives them:

- push: "/fcm connect" makes a push conversation over the local XMPP stand-in of the push service
  (tests/tools/xmpp_push_server.py, TLS pinned by its certificate). Its start message ("Node
  Attributes") arrives as a compressed message that the stand-in inflates; a compressed "Test Message"
  the device sends upstream is answered, compressed, the same way.
- WebSocket: a user logged in by the session cookie of a form login watches the page's WebSocket; a
  device on a binary frame conversation reports a value (binary packet type 27) and the packet reaches
  the WebSocket as one binary message holding exactly the packet's bytes.

Usage: push_and_websocket_packets.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import asyncio
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import urllib.request
import zlib

import websockets

from programtest import Failure, check, main, program_env, stop, tcp_listening, wait_until

PORT = 12654
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
NS = 'xmlns:qvx="urn:quorvex:qvx"'
MARKER = b"\x01\x2a\x53\xe8"
DEVICE_ID = 1001
SENDER_ID = 4242
APPLICATION = "org.example.app"


def xml(body):
    return ('<qvx:Message %s>%s</qvx:Message>' % (NS, body)).encode("utf-8")


def frame(body):
    return MARKER + struct.pack("<I", len(body)) + body


def write_file(path, text, mode=0o600):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.chmod(path + ".tmp", mode)
    os.rename(path + ".tmp", path)


class PushService:
    """The stand-in of the push service's XMPP endpoint, with a certificate made for the test."""

    def __init__(self, work):
        self.work = work
        self.cert, self.key, self.der = (os.path.join(work, n) for n in ("push.pem", "push.key", "push.der"))
        made = subprocess.run(
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=push.test -keyout '%s' -out '%s' "
            "2>/dev/null && openssl x509 -in '%s' -outform DER -out '%s'" % (self.key, self.cert, self.cert, self.der),
            shell=True, timeout=60)
        check(made.returncode == 0, "openssl could not make the push service's certificate")
        self.events = os.path.join(work, "events.jsonl")
        self.control = os.path.join(work, "control")
        os.makedirs(self.control)
        port_file = os.path.join(work, "push.port")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "xmpp_push_server.py"), "--port-file", port_file, "--cert",
             self.cert, "--key", self.key, "--events", self.events, "--control", self.control, "--domain",
             "fcm.googleapis.com", "--identity", "%d@fcm.googleapis.com" % SENDER_ID, "--server-key", "push-secret",
             "--time-limit", "100"])
        wait_until(lambda: os.path.exists(port_file), 15, "the push stand-in's port")
        with open(port_file) as f:
            self.port = int(f.read())
        self.injected = 0

    def messages(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events) as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("event") == "message"]

    def inflated(self, needle):
        return [m for m in self.messages() if needle in m.get("inflated", "")]

    def inject(self, text):
        self.injected += 1
        path = os.path.join(self.work, "inject.tmp")
        with open(path, "w") as f:
            f.write(text)
        os.rename(path, os.path.join(self.control, "%06d.xml" % self.injected))

    def stop(self):
        self.process.kill()
        self.process.wait()


def post(path, body, headers=None):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, path), data=body.encode(), method="POST",
                                     headers=headers or {})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return reply.status, reply.headers, reply.read()


def check_push(service):
    status, _, _ = post("/fcm", "action=connect&appname=%s&token=tok-5&device_id=%d&password=secret"
                        % (APPLICATION, DEVICE_ID))
    check(status == 200, "/fcm connect answered %d" % status)
    started = wait_until(lambda: service.inflated('qvx:Type="Node Attributes"'), 30,
                         "the push conversation's start message at the push service")
    check(started[0]["json"].get("to") == "tok-5", "the start message went to %r" % started[0]["json"].get("to"))
    test = xml('<qvx:MaintenanceMessage qvx:Type="Test Message"/>')
    data = base64.b64encode(zlib.compress(test)).decode()
    service.inject("<message><gcm xmlns='google:mobile:data'>%s</gcm></message>" % json.dumps(
        {"from": "tok-5", "message_id": "up-1", "category": APPLICATION, "data": {"data": data}}))
    wait_until(lambda: service.inflated('qvx:Type="Test Message Received"'), 30,
               "the answer to the device's compressed message")


def log_in():
    request = urllib.request.Request("http://127.0.0.1:%d/userlogin" % PORT, data=b"username=anna&password=annapw",
                                     method="POST")
    opener = urllib.request.build_opener(NoRedirect())
    with opener.open(request, timeout=10) as reply:
        cookie = reply.headers.get("Set-Cookie", "")
    found = re.search(r"usid=([^;]+)", cookie)
    check(found, "the form login set no session cookie: %r" % cookie)
    return found.group(1)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def device_conversation():
    """A device on a binary frame conversation, logged in and answered once (so its login is done)."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    sock.sendall(frame(xml('<qvx:CaptureDeviceConfig qvx:DeviceModel="packet_peer" qvx:SoftwareVersion="1.0" '
                           'qvx:DeviceID="%d" qvx:Password="secret"/>' % DEVICE_ID)))
    sock.sendall(frame(xml('<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Value device</qvx:Name>'
                           '</qvx:CaptureDeviceStatus>' % DEVICE_ID)))
    sock.sendall(frame(xml('<qvx:MaintenanceMessage qvx:Type="Test Message"/>')))
    received = b""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        received += sock.recv(65536)
        texts = b""
        rest = received
        while True:
            at = rest.find(MARKER)
            if at < 0 or len(rest) < at + 8:
                break
            length = struct.unpack_from("<I", rest, at + 4)[0]
            body = rest[at + 8:at + 8 + length]
            if len(body) < length:
                break
            texts += body if body.startswith(b"<qvx:") else (zlib.decompress(body) if body[:1] == b"x" else b"")
            rest = rest[at + 8 + length:]
        if b"Test Message Received" in texts:
            return sock
    raise Failure("the device's login was never answered")


async def check_websocket(session):
    async with websockets.connect("ws://127.0.0.1:%d/websocket_auth" % PORT, subprotocols=["qvx"],
                                  origin="http://127.0.0.1:%d" % PORT, open_timeout=10, close_timeout=10,
                                  extra_headers={"Cookie": "usid=" + session}) as ws:
        await ws.send(json.dumps({"MessageType": "qvx:CookieMonitorIdentification", "CookieValue": session}))
        welcome = json.loads(await asyncio.wait_for(ws.recv(), 10))
        check(welcome.get("MessageType") == "Welcome", "no welcome: %r" % welcome)
        device = device_conversation()
        packet = b"QVX" + struct.pack("<BB", 27, 2) + struct.pack("<II", DEVICE_ID, 0xA1B2C3)
        device.sendall(frame(packet))
        deadline = time.monotonic() + 15
        while True:
            message = await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic()))
            if isinstance(message, bytes):
                check(message == packet, "the binary message %r is not the packet %r" % (message, packet))
                break
        device.close()
        await ws.close(1000, "done")


def body():
    program, work = sys.argv[1], sys.argv[2]
    config = os.path.join(work, "config")
    os.makedirs(os.path.join(config, "QVX"))
    write_file(os.path.join(config, "QVX", "access.xml"),
               "<Access DefaultLevel='1'><User Name='anna' Password='annapw' Level='7'/>"
               "<Device ID='%d' Password='secret'/></Access>" % DEVICE_ID)
    write_file(os.path.join(work, "application.key"), "push-secret\n")
    service = PushService(work)
    process = None
    log = open(os.path.join(work, "program.log"), "w")
    try:
        process = subprocess.Popen(
            [program, "--view", "headless", "--data-root", os.path.join(work, "data"), "--push-endpoint",
             "127.0.0.1:%d" % service.port, "--push-pin", service.der, "--push-application",
             "%d:%s:%s" % (SENDER_ID, APPLICATION, os.path.join(work, "application.key"))],
            stdout=log, stderr=sys.stderr, env=program_env({"XDG_CONFIG_HOME": config}))
        wait_until(lambda: tcp_listening(PORT), 10, "TCP %d listening" % PORT)
        check_push(service)
        asyncio.run(asyncio.wait_for(check_websocket(log_in()), 40))
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    except BaseException:
        log.flush()
        with open(os.path.join(work, "program.log")) as f:
            print("program log (end):\n" + f.read()[-6000:])
        raise
    finally:
        if process is not None:
            process.kill()
            process.wait()
        service.stop()
        log.close()


if __name__ == "__main__":
    main(body)
