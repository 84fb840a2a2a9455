#!/usr/bin/env python3
"""A monitor (user) of the relay server over the XML message protocol, on loopback or a test
namespace's own addresses. Standard library only; every wait is bounded.

  monitor_peer.py [--source ADDR] [--host HOST] PORT STEP...

Each STEP runs in order on one conversation and prints one line:
  login USER PASSWORD    identification, then a ping: "accepted ID" (the "Set Monitor ID" that came
                         before the ping's answer) or "refused"; also written to $MONITOR_PEER_RESULT
                         when that names a file
  logout                 the logout identity, then a ping: "logout"
  ping                   "pong"
  ping-types             a ping; prints the maintenance types (and "Identification" for a monitor
                         identification) of the documents that came before its answer, in order:
                         "types A,B,..."
  ready COUNT            "Ready", then the devices the server introduces (at least COUNT, and those that
                         follow within two pings): "devices ID ..."
  send-text MONITOR TEXT a "Monitor Text Message" routed to monitor MONITOR: "sent"
  expect-text            waits for a "Monitor Text Message": "text TEXT" (or "timeout")
  send-xml BODY          sends BODY (the XML inside "qvx:Message"): "sent"
  expect TEXT            waits for a document holding TEXT: "got TEXT"
  wait-peer-login        waits until a file named by $MONITOR_PEER_FLAG exists (bounded): "flag"
Exit status 0 when every step ran; 2 when the server closed the conversation or a wait ran out.

  monitor_peer.py program PROGRAM WORK
Starts PROGRAM headless with an access file in WORK (run it inside a network namespace of its own: it
takes port 12654), logs device 2001 in through xml_peer.DevicePeer, then monitors: anna (level 8) and
bert (level 1, "Forbidden", for device 2001) log in and list the devices they may see, a wrong password is
refused, anna sends bert a text, anna logs out. Prints one line per observation, the program's exit
code and what its log holds (the rejection text; never a password).
"""
import os
import re
import select
import socket
import sys
import time
from xml.sax.saxutils import escape, quoteattr

TIMEOUT = 10.0
END = b"</qvx:Message>"
NS = 'xmlns:qvx="urn:quorvex:qvx"'


def message(body):
    return ('<qvx:Message %s>%s</qvx:Message>' % (NS, body)).encode("utf-8")


def identification(user, password):
    return message("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                   "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>"
                   % (escape(user), escape(password)))


PING = message('<qvx:MaintenanceMessage qvx:Type="Test Message"/>')


def monitor_text(monitor, text):
    return message('<qvx:MonitorCommand qvx:Type="Monitor Text Message" qvx:Text=%s>'
                   '<qvx:DeviceID>0</qvx:DeviceID><qvx:MonitorsChain>%s,0</qvx:MonitorsChain>'
                   '</qvx:MonitorCommand>' % (quoteattr(text), escape(str(monitor))))


class Conversation:
    def __init__(self, host, port, source):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.data = b""

    def send(self, data):
        self.sock.sendall(data)

    def next_document(self, deadline):
        """The next whole document as text; "" when the server closed, None when the deadline passed."""
        while END not in self.data:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            # select, not the socket's timeout: that one is shared with sendall, which a short
            # read timeout left behind would make give up on a slow server.
            if not select.select([self.sock], [], [], remaining)[0]:
                return None
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                return ""
            if not chunk:
                return ""
            self.data += chunk
        end = self.data.index(END) + len(END)
        document, self.data = self.data[:end], self.data[end:]
        return document.decode("utf-8", "replace")

    def until(self, predicate):
        """Documents until one satisfies `predicate`; returns (that document, the ones before)."""
        deadline = time.monotonic() + TIMEOUT
        seen = []
        while True:
            document = self.next_document(deadline)
            if not document:
                return document, seen
            if predicate(document):
                return document, seen
            seen.append(document)


def device_ids(document):
    """The device ids of the "qvx:CaptureDeviceConfig" records in a document."""
    if "CaptureDeviceConfig" not in document:
        return set()
    return {int(m.group(1)) for m in re.finditer(r'<qvx:CaptureDeviceConfig[^>]*qvx:DeviceID="(\d+)"', document)}


def is_pong(document):
    return "Test Message Received" in document


def main(argv):
    source = host = None
    while argv and argv[0].startswith("--"):
        if argv[0] == "--source":
            source = argv[1]
        elif argv[0] == "--host":
            host = argv[1]
        argv = argv[2:]
    port = int(argv[0])
    conversation = Conversation(host or "127.0.0.1", port, source)
    code = run_steps(conversation, argv[1:])
    conversation.sock.close()
    return code


def run_steps(conversation, steps):
    i = 0
    while i < len(steps):
        step = steps[i]
        if step == "login":
            conversation.send(identification(steps[i + 1], steps[i + 2]))
            conversation.send(PING)
            pong, before = conversation.until(is_pong)
            if not pong:
                print("closed" if pong == "" else "timeout")
                return 2
            ids = [re.search(r"<qvx:MonitorID>(\d+)</qvx:MonitorID>", d) for d in before
                   if "Set Monitor ID" in d]
            ids = [m.group(1) for m in ids if m]
            result = "accepted %s" % ids[-1] if ids else "refused"
            print(result)
            if os.environ.get("MONITOR_PEER_RESULT"):
                with open(os.environ["MONITOR_PEER_RESULT"], "w") as out:
                    out.write(result + "\n")
            i += 3
        elif step == "logout":
            conversation.send(identification("logout", "fennicot"))
            conversation.send(PING)
            pong, _ = conversation.until(is_pong)
            if not pong:
                print("closed" if pong == "" else "timeout")
                return 2
            print("logout")
            i += 1
        elif step == "ping":
            conversation.send(PING)
            pong, _ = conversation.until(is_pong)
            if not pong:
                print("closed" if pong == "" else "timeout")
                return 2
            print("pong")
            i += 1
        elif step == "ping-types":
            conversation.send(PING)
            pong, before = conversation.until(is_pong)
            if not pong:
                print("closed" if pong == "" else "timeout")
                return 2
            types = []
            for document in before:
                if "MonitorIdentification" in document:
                    types.append("Identification")
                types += re.findall(r'<qvx:MaintenanceMessage qvx:Type="([^"]*)"', document)
            print("types %s" % ",".join(types))
            i += 1
        elif step == "send-text":
            conversation.send(monitor_text(steps[i + 1], steps[i + 2]))
            print("sent")
            i += 3
        elif step == "expect-text":
            document, _ = conversation.until(lambda d: "Monitor Text Message" in d)
            if not document:
                print("closed" if document == "" else "timeout")
                return 2
            match = re.search(r'qvx:Text="([^"]*)"', document)
            print("text %s" % (match.group(1) if match else ""))
            i += 1
        elif step == "send-xml":
            conversation.send(message(steps[i + 1]))
            print("sent")
            i += 2
        elif step == "expect":
            document, _ = conversation.until(lambda d: steps[i + 1] in d)
            if not document:
                print("closed" if document == "" else "timeout")
                return 2
            print("got %s" % steps[i + 1])
            i += 2
        elif step == "ready":
            # "Ready" with at least COUNT devices expected: the devices come one per drained output,
            # so after COUNT of them two more pings give any further device its turn.
            count = int(steps[i + 1])
            conversation.send(message('<qvx:MaintenanceMessage qvx:Type="Ready"/>'))
            ids = set()
            deadline = time.monotonic() + TIMEOUT
            while len(ids) < count:
                document = conversation.next_document(deadline)
                if not document:
                    print("closed" if document == "" else "timeout %s" % sorted(ids))
                    return 2
                ids |= device_ids(document)
            for _ in range(2):
                conversation.send(PING)
                pong, before = conversation.until(is_pong)
                if not pong:
                    print("closed" if pong == "" else "timeout")
                    return 2
                for document in before:
                    ids |= device_ids(document)
            print("devices %s" % " ".join(str(i) for i in sorted(ids)))
            i += 2
        elif step == "wait-peer-login":
            flag = os.environ.get("MONITOR_PEER_FLAG", "")
            deadline = time.monotonic() + TIMEOUT
            while not os.path.exists(flag):
                if time.monotonic() > deadline:
                    print("timeout")
                    return 2
                time.sleep(0.01)
            print("flag")
            i += 1
        else:
            print("unknown step %s" % step)
            return 2
        sys.stdout.flush()
    return 0


ACCESS_FILE = """<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>
  <User Name='anna' Password='annapw' Level='8'/>
  <User Name='bert' Password='bertpw' Level='1'/>
  <Device ID='2001' Password='devpw'/>
  <UserDeviceLevel User='bert' ID='2001' Level='1'/>
</Access>
"""


class Steps:
    """Runs the steps of one monitor on an open conversation and returns the lines they print."""

    def __init__(self, port):
        self.conversation = Conversation("127.0.0.1", port, None)

    def run(self, *steps):
        import contextlib
        import io
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            code = run_steps(self.conversation, list(steps))
        return out.getvalue().strip().split("\n") + ([] if code == 0 else ["exit %d" % code])


def run_program(argv):
    """The real program as the monitors' server: PROGRAM WORK (inside a network namespace of its own)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from xml_peer import connect_device, start_headless_program, stop_program
    program, work = argv[0], argv[1]
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS_FILE)
    os.chmod(access, 0o600)
    log = open(os.path.join(work, "program.log"), "wb")
    process = start_headless_program(program, ["--data-root", os.path.join(work, "data"),
                                               "--access-file", access], log)
    try:
        device = connect_device(process, 2001, "devpw")
        if device is None:
            return 1
        device.login("Program device")
        device.send_status("Program device")
        print("device synced %s" % device.sync(), flush=True)
        anna = Steps(12654)
        bert = Steps(12654)
        print("anna %s" % " / ".join(anna.run("login", "anna", "annapw", "ready", "1")), flush=True)
        print("bert %s" % " / ".join(bert.run("login", "bert", "bertpw", "ready", "0")), flush=True)
        print("wrong %s" % " / ".join(Steps(12654).run("login", "anna", "wrongpw")), flush=True)
        print("anna %s" % " / ".join(anna.run("send-text", "2", "hello-bert", "ping")), flush=True)
        print("bert %s" % " / ".join(bert.run("expect-text")), flush=True)
        print("anna %s" % " / ".join(anna.run("logout", "ping")), flush=True)
        device.close()
    finally:
        code = stop_program(process)
        log.close()
    print("program exit %d" % code, flush=True)
    with open(os.path.join(work, "program.log"), "rb") as f:
        text = f.read().decode("utf-8", "replace")
    print("log rejection %s" % ("User Rejection (internal permissions)" in text), flush=True)
    for secret in ("annapw", "bertpw", "wrongpw", "devpw"):
        print("log holds %s %s" % (secret, secret in text), flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "program":
        sys.exit(run_program(sys.argv[2:]))
    sys.exit(main(sys.argv[1:]))
