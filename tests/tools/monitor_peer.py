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
  send-text MONITOR TEXT a "Monitor Text Message" routed to monitor MONITOR: "sent"
  expect-text            waits for a "Monitor Text Message": "text TEXT" (or "timeout")
  wait-peer-login        waits until a file named by $MONITOR_PEER_FLAG exists (bounded): "flag"
Exit status 0 when every step ran; 2 when the server closed the conversation or a wait ran out.
"""
import os
import re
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
            self.sock.settimeout(remaining)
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
    steps = argv[1:]
    conversation = Conversation(host or "127.0.0.1", port, source)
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
    conversation.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
