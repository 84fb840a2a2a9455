"""Port forwarding through the running program: the configuration device forwards a TCP echo service,
a Python HTTP server and a UDP echo service (--forward); a monitor logged in over the XML protocol opens
tunnels with "Connect", sends with "Send" and reads "Client Data". 64 MB through the echo tunnel must
come back byte-identical (SHA-256); curl fetches a file from the HTTP server through a local listener
that carries each connection over a tunnel; closing either end closes the tunnel once.

Usage: port_forwarding.py PROGRAM WORKDIR [MEGABYTES] (run inside a network namespace of its own)."""
import hashlib
import http.server
import os
import re
import socket
import subprocess
import sys
import threading
import time
from xml.sax.saxutils import escape

from programtest import Failure, OutputReader, check, main, program_env, stop, tcp_listening, wait_until

TIMEOUT = 20.0
END = b"</qvx:Message>"
NS = 'xmlns:qvx="urn:quorvex:qvx"'
ACCESS = """<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>
  <User Name='anna' Password='annapw' Level='8'/>
</Access>
"""
CHUNK = 32 * 1024          # bytes of one "Send"
WINDOW = 1024 * 1024       # bytes in flight through the echo tunnel at most


def message(body):
    return ('<qvx:Message %s>%s</qvx:Message>' % (NS, body)).encode("utf-8")


class Monitor:
    """One monitor conversation: login, tunnel commands, and a reader of documents with attachments."""

    def __init__(self, port=12654):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.data = b""
        self.lock = threading.Lock()

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)

    def next(self, deadline):
        """(document text, attachment bytes); ("", b"") when the server closed; None at the deadline."""
        while True:
            end = self.data.find(END)
            if end >= 0:
                text = self.data[:end + len(END)].decode("utf-8", "replace")
                size = re.search(r"<qvx:DataSize>(\d+)</qvx:DataSize>", text)
                size = int(size.group(1)) if size else 0
                after = end + len(END)
                if size == 0:
                    self.data = self.data[after:]
                    return text, b""
                if len(self.data) >= after + 1 + size:
                    check(self.data[after:after + 1] == b"\0", "the attachment does not follow a zero byte")
                    attachment = self.data[after + 1:after + 1 + size]
                    self.data = self.data[after + 1 + size:]
                    return text, attachment
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(1 << 20)
            except socket.timeout:
                return None
            except OSError:
                return "", b""
            if not chunk:
                return "", b""
            self.data += chunk

    def until(self, needle):
        deadline = time.monotonic() + TIMEOUT
        while True:
            got = self.next(deadline)
            check(got is not None and got[0] != "", "no document holding %r came" % needle)
            if needle in got[0]:
                return got

    def login(self):
        self.send(message("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                          "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>"))
        self.send(message('<qvx:MaintenanceMessage qvx:Type="Test Message"/>'))
        self.until("Test Message Received")

    def command(self, kind, device, rule, token, data=b""):
        # The chain ends in this side's own handler id 0: the server puts the monitor's id in front,
        # and a reply travels one hop back to this conversation.
        body = ('<qvx:CaptureDeviceCommand qvx:Type="%s" qvx:DeviceID="%d" qvx:MonitorsChain="0">'
                '<qvx:Index>%d</qvx:Index>'
                '<qvx:ReceiveToken>%d</qvx:ReceiveToken>' % (escape(kind), device, rule, token))
        if kind == "Send":
            body += "<qvx:DataSize>%d</qvx:DataSize>" % len(data)
        body += "</qvx:CaptureDeviceCommand>"
        self.send(message(body) + (b"\0" + data if data else b""))


def tunnel_kind(text):
    for kind in ("Client Connected", "Client Disconnected", "Client Data"):
        if 'qvx:Type="%s"' % kind in text:
            return kind
    return None


ECHOED = [0]


def serve_echo(listener):
    def one(conn):
        with conn:
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    return
                ECHOED[0] += len(data)
                conn.sendall(data)
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def serve_udp_echo(sock):
    while True:
        try:
            data, peer = sock.recvfrom(65536)
        except OSError:
            return
        sock.sendto(b"echo:" + data, peer)


def echo_transfer(device, rule, megabytes):
    """64 MB (or MEGABYTES) through the echo tunnel, windowed; returns (sent digest, received digest)."""
    monitor = Monitor()
    monitor.login()
    monitor.command("Connect", device, rule, 11)
    text, _ = monitor.until("Client ")
    check(tunnel_kind(text) == "Client Connected", "the echo tunnel did not connect: " + text)
    total = megabytes * 1024 * 1024
    sent_hash, received_hash = hashlib.sha256(), hashlib.sha256()
    state = {"received": 0, "error": None}
    progress = threading.Condition()

    def reader():
        try:
            deadline = time.monotonic() + 300
            while state["received"] < total:
                got = monitor.next(deadline)
                if got is None or got[0] == "":
                    state["error"] = "the echo tunnel stopped after %d bytes" % state["received"]
                    break
                kind = tunnel_kind(got[0])
                if kind == "Client Disconnected":
                    state["error"] = "the echo tunnel closed after %d bytes" % state["received"]
                    break
                if kind == "Client Data":
                    received_hash.update(got[1])
                    with progress:
                        state["received"] += len(got[1])
                        progress.notify_all()
        finally:
            with progress:
                progress.notify_all()

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    pattern = os.urandom(1 << 20)
    sent = 0
    while sent < total:
        with progress:
            ok = progress.wait_for(lambda: sent - state["received"] < WINDOW or state["error"], 60)
        check(ok and not state["error"], state["error"] or "the echo tunnel stalled at %d sent, %d echoed, %d received" % (sent, ECHOED[0], state["received"]))
        offset = sent % len(pattern)
        block = pattern[offset:offset + min(CHUNK, total - sent, len(pattern) - offset)]
        sent_hash.update(block)
        monitor.command("Send", device, rule, 11, block)
        sent += len(block)
    thread.join(300)
    check(not state["error"], str(state["error"]))
    check(state["received"] == total, "received %d of %d bytes" % (state["received"], total))
    # Closing the monitor's end: "Disconnect"; the tunnel ends without a report, and a later
    # "Send" goes nowhere (the echo service sees its connection close).
    monitor.command("Disconnect", device, rule, 11)
    monitor.command("Send", device, rule, 11, b"after the end")
    monitor.send(message('<qvx:MaintenanceMessage qvx:Type="Test Message"/>'))
    while True:
        text, attachment = monitor.until("")
        check(tunnel_kind(text) is None, "a tunnel message came after Disconnect: " + text)
        if "Test Message Received" in text:
            break
    monitor.sock.close()
    return sent_hash.hexdigest(), received_hash.hexdigest()


def forward_listener(device, rule, counter):
    """A local TCP port whose every connection is carried over a new tunnel of `rule`."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)

    def carry(client, token):
        monitor = Monitor()
        monitor.login()
        monitor.command("Connect", device, rule, token)
        text, _ = monitor.until("Client ")
        if tunnel_kind(text) != "Client Connected":
            client.close()
            return
        done = threading.Event()
        asked = threading.Event()  # this side closed the tunnel: the program reports nothing then

        def upstream():
            try:
                while True:
                    data = client.recv(CHUNK)
                    if not data:
                        break
                    monitor.command("Send", device, rule, token, data)
            except OSError:
                pass
            if not done.is_set():
                monitor.command("Disconnect", device, rule, token)
                asked.set()

        threading.Thread(target=upstream, daemon=True).start()
        # The tunnel ends once, from whichever side closes first: the target's close is reported
        # ("Client Disconnected"), and a client that had all it wanted (curl reads to the length the
        # server gave) may close before that report comes, asking the tunnel closed itself.
        deadline = time.monotonic() + 60
        ended = False
        while time.monotonic() < deadline:
            got = monitor.next(min(deadline, time.monotonic() + 0.2))
            if got is None:
                if asked.is_set():
                    ended = True
                    break
                continue
            if got[0] == "":
                break
            kind = tunnel_kind(got[0])
            if kind == "Client Data":
                client.sendall(got[1])
            elif kind == "Client Disconnected":
                ended = True
                break
        done.set()
        if ended:
            counter.append(token)
        try:
            client.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        client.close()
        monitor.sock.close()

    def accept():
        token = 100
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            token += 1
            threading.Thread(target=carry, args=(client, token), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener


def body():
    program, work = sys.argv[1], sys.argv[2]
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)

    echo = socket.socket()
    echo.bind(("127.0.0.1", 0))
    echo.listen(8)
    threading.Thread(target=serve_echo, args=(echo,), daemon=True).start()

    site = os.path.join(work, "site")
    os.makedirs(site)
    page = os.urandom(3 * 1024 * 1024 + 17)
    with open(os.path.join(site, "blob.bin"), "wb") as f:
        f.write(page)
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=site, **k)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    threading.Thread(target=serve_udp_echo, args=(udp,), daemon=True).start()

    arguments = [program, "--view", "headless", "--data-root", os.path.join(work, "data"),
                 "--access-file", access,
                 "--forward", "127.0.0.1:%d/tcp" % echo.getsockname()[1],
                 "--forward", "127.0.0.1:%d" % httpd.server_address[1],
                 "--forward", "127.0.0.1:%d/udp" % udp.getsockname()[1],
                 "--forward", "127.0.0.1:1/tcp"]
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
    out = OutputReader(process.stdout.fileno())
    try:
        end = out.wait_for("Device ID: ")
        device = int(re.match(r"\d+", out.text[end:end + 12] or "0").group(0))
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")

        started = time.monotonic()
        sent, received = echo_transfer(device, 0, megabytes)
        check(sent == received, "the echoed bytes differ: %s against %s" % (sent, received))
        print("echo %d MB identical sha256 %s in %.1f s" % (megabytes, received, time.monotonic() - started),
              flush=True)

        # A refused target: "Client Disconnected" once, at once.
        monitor = Monitor()
        monitor.login()
        monitor.command("Connect", device, 3, 5)
        text, _ = monitor.until("Client ")
        check(tunnel_kind(text) == "Client Disconnected", "a refused target did not end the tunnel: " + text)
        monitor.send(message('<qvx:MaintenanceMessage qvx:Type="Test Message"/>'))
        while True:
            text, _ = monitor.until("")
            check(tunnel_kind(text) is None, "a second report came: " + text)
            if "Test Message Received" in text:
                break
        monitor.sock.close()
        print("refused target reported once", flush=True)

        # curl through a local listener whose connections are tunnels to the HTTP server; the server
        # closing its end ("Connection: close" of HTTP/1.0), or curl's own close when it has the whole
        # file, closes each tunnel once.
        closed = []
        local = forward_listener(device, 1, closed)
        url = "http://127.0.0.1:%d/blob.bin" % local.getsockname()[1]
        for _ in range(2):
            result = subprocess.run(["curl", "-s", "-S", "--http1.0", "--max-time", "60", url],
                                    capture_output=True, timeout=90)
            check(result.returncode == 0, "curl failed: %r" % result.stderr)
            check(hashlib.sha256(result.stdout).digest() == hashlib.sha256(page).digest(),
                  "curl got %d bytes, not the file" % len(result.stdout))
        wait_until(lambda: len(closed) == 2, 10, "both HTTP tunnels reported closed")
        check(sorted(closed) == [101, 102], "tunnels closed: %r" % closed)
        print("curl through the tunnel identical twice; each tunnel closed once", flush=True)
        local.close()

        check(stop(process, __import__("signal").SIGTERM) == 0, "the program did not exit with 0")
        process = None
    except Failure:
        out.pump(0.5)
        print(out.text[-6000:], flush=True)
        raise
    finally:
        if process is not None:
            process.kill()
            process.wait()
        httpd.shutdown()


if __name__ == "__main__":
    main(body)
