#!/usr/bin/env python3
"""A small stand-in for the push service's XMPP endpoint, for the push client tests.

Direct TLS 1.0 (RSA suites, as the system's own TLS client speaks it) with the given certificate, then
the XMPP conversation the push service holds: stream header, SASL PLAIN, a second stream, resource
binding, and "message" stanzas whose "gcm" child carries JSON. Everything that happens is appended to
the events file as one JSON object per line. The test steers the server through its control
directory: every "*.xml" file that appears there is sent to the client as it is (then deleted), and a
file named "close" drops the client's connection without a stream tail. A data message's protocol
bytes are decoded as a device would: a compressed message is inflated, a binary packet's type noted.

One client at a time; the server ends after --time-limit seconds at the latest.
"""
import argparse
import base64
import json
import os
import re
import socket
import ssl
import sys
import time
import xml.etree.ElementTree as ET
import zlib

from tls10_server import tls10_context

STREAMS = "http://etherx.jabber.org/streams"
SASL = "urn:ietf:params:xml:ns:xmpp-sasl"
BIND = "urn:ietf:params:xml:ns:xmpp-bind"
GCM = "google:mobile:data"


def log_event(path, **fields):
    with open(path, "a", encoding="utf-8") as events:
        events.write(json.dumps(fields) + "\n")


def parse_stanza(text):
    """Parses one stanza; the stream prefix is declared so that "stream:..." names parse too."""
    wrapped = "<w xmlns='jabber:client' xmlns:stream='%s'>%s</w>" % (STREAMS, text)
    return list(ET.fromstring(wrapped))[0]


def decode_data(payload):
    """What a data message to a device carries: its "data" member is the Base64 of a protocol message
    (a zlib stream of XML text, whose text is returned as "inflated") or of one binary packet ("QVX",
    whose type byte is returned as "packet_type")."""
    data = payload.get("data") if isinstance(payload, dict) else None
    encoded = data.get("data") if isinstance(data, dict) else None
    if not isinstance(encoded, str):
        return {}
    try:
        raw = base64.b64decode(encoded, validate=True)
    except ValueError:
        return {"undecodable": True}
    if raw[:3] == b"QVX" and len(raw) >= 5:
        return {"packet_type": raw[3]}
    if raw[:1] == b"x":
        try:
            return {"inflated": zlib.decompress(raw).decode("utf-8", "replace")}
        except zlib.error:
            return {"undecodable": True}
    return {"clear": raw.decode("utf-8", "replace")}


class Session:
    def __init__(self, tls, args):
        self.tls = tls
        self.args = args
        self.buffer = ""
        self.authenticated = False

    def send(self, text):
        self.tls.sendall(text.encode("utf-8"))

    def stream_header(self):
        self.send("<?xml version='1.0'?><stream:stream from='%s' id='s1' version='1.0' xmlns='jabber:client' "
                  "xmlns:stream='%s'>" % (self.args.domain, STREAMS))
        if self.authenticated:
            self.send("<stream:features><bind xmlns='%s'/></stream:features>" % BIND)
        else:
            self.send("<stream:features><mechanisms xmlns='%s'><mechanism>PLAIN</mechanism>"
                      "<mechanism>X-OAUTH2</mechanism></mechanisms></stream:features>" % SASL)

    def handle(self):
        """Handles every complete element in the buffer; returns False once the stream ended."""
        while True:
            header = re.match(r"\s*(<\?xml[^>]*\?>)?\s*<stream:stream\b[^>]*>", self.buffer)
            if header:
                log_event(self.args.events, event="header", text=header.group(0).strip())
                self.buffer = self.buffer[header.end():]
                self.stream_header()
                continue
            tail = re.match(r"\s*</stream:stream>", self.buffer)
            if tail:
                log_event(self.args.events, event="tail")
                self.buffer = self.buffer[tail.end():]
                return False
            stanza = re.match(r"\s*(<(auth|iq|message)\b.*?</\2>)", self.buffer, re.S)
            if not stanza:
                return True
            self.buffer = self.buffer[stanza.end():]
            self.stanza(stanza.group(1), stanza.group(2))

    def stanza(self, text, name):
        element = parse_stanza(text)
        if name == "auth":
            plain = base64.b64decode(element.text or "")
            parts = plain.split(b"\0")
            identity = parts[1].decode("utf-8") if len(parts) == 3 else ""
            secret_ok = len(parts) == 3 and parts[2].decode("utf-8") == self.args.server_key
            identity_ok = identity == self.args.identity
            log_event(self.args.events, event="auth", mechanism=element.get("mechanism"), identity=identity,
                      secret_ok=secret_ok)
            if secret_ok and identity_ok:
                self.authenticated = True
                self.send("<success xmlns='%s'/>" % SASL)
            else:
                self.send("<failure xmlns='%s'><not-authorized/></failure>" % SASL)
        elif name == "iq":
            bind = element.find("{%s}bind" % BIND)
            log_event(self.args.events, event="bind", text=text)
            if bind is not None and self.authenticated:
                self.send("<iq type='result'><bind xmlns='%s'><jid>%s@%s/r1</jid></bind></iq>"
                          % (BIND, self.args.identity.split("@")[0], self.args.domain))
        elif name == "message":
            gcm = element.find("{%s}gcm" % GCM)
            payload = json.loads(gcm.text) if gcm is not None and gcm.text else None
            log_event(self.args.events, event="message", json=payload, **decode_data(payload))


def serve_one(listener, context, args, deadline):
    listener.settimeout(0.05)
    while time.time() < deadline:
        try:
            raw, _ = listener.accept()
            break
        except socket.timeout:
            continue
    else:
        return False
    raw.settimeout(10)
    try:
        tls = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError) as error:
        log_event(args.events, event="tls_failed", error=str(error))
        raw.close()
        return True
    log_event(args.events, event="tls", version=tls.version(), cipher=tls.cipher()[0])
    tls.settimeout(0.02)
    session = Session(tls, args)
    data = b""
    while time.time() < deadline:
        # Steering from the test.
        names = sorted(os.listdir(args.control))
        if "close" in names:
            os.unlink(os.path.join(args.control, "close"))
            log_event(args.events, event="dropped")
            tls.close()
            return True
        for name in names:
            if name.endswith(".xml"):
                path = os.path.join(args.control, name)
                with open(path, "rb") as injected:
                    tls.sendall(injected.read())
                os.unlink(path)
                log_event(args.events, event="injected", name=name)
        try:
            chunk = tls.recv(65536)
        except socket.timeout:
            continue
        except (ssl.SSLError, OSError):
            chunk = b""
        if not chunk:
            log_event(args.events, event="closed")
            tls.close()
            return True
        data += chunk
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            continue  # a character split across reads
        data = b""
        session.buffer += text
        if not session.handle():
            tls.close()
            return True
    tls.close()
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--events", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--domain", default="push.test")
    parser.add_argument("--identity", default="")
    parser.add_argument("--server-key", default="")
    parser.add_argument("--time-limit", type=float, default=60)
    args = parser.parse_args()
    deadline = time.time() + args.time_limit

    context = tls10_context(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(4)
    with open(args.port_file + ".tmp", "w") as port_file:
        port_file.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    while serve_one(listener, context, args, deadline):
        pass
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
