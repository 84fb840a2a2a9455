"""Hostile peers against the running program: each variant does what one attacking peer did and checks
that the program stays sound, and, where the attack aimed at the polling thread, that the status page
("GET /" on 12654) keeps answering quickly while it runs. The latencies measured before and during the
attack are printed ("latency ... ms").

Variants:
  attachment  four conversations announce an attachment with every document and never send it, at
              about 90 bytes a second each: the status page keeps answering.
  partial     a conversation that sent only "<" is timed out by the receive timeout.
  descriptors more connections than the program has descriptors: it pauses accepting (logged once)
              instead of spinning, and serves again once they are closed.
  logins      password guessing over XML conversations is paced per conversation and per address;
              the right password still logs in.
  http-logins 40 parallel HTTP conversations guessing passwords (Basic headers, query parameters,
              HTTP-FLV "up" values) are paced as a whole per address: few guesses are decided; the
              right password still logs in.
  device-logins 40 parallel conversations sending device configurations with wrong passwords are
              paced as a whole per address, and a conversation that sends them faster than they are
              decided is closed (the guessers connect again); the right password still logs in.
  memory      conversations without a login holding unfinished documents of almost 1 MiB are
              refused at the small limit; a logged-in monitor still sends a large one.
  streams-memory 1,000 conversations without a login each hold an unfinished message of about 1 MB,
              a third each an HTTP request header, a WebSocket message and an RTMP message: each is
              refused at the small limit, so together they cost little; a logged-in WebSocket page
              still sends a 500 kB message.
  sessions    datagram sessions opened by one datagram each and never logged in are bounded per
              address (the refusal logged once); another address still opens one.
  rtmp        an RTMP conversation whose stream cannot be followed is closed; the failure is logged
              once.
  frames-memory 1,000 conversations without a login start a 1 MB binary frame at the same moment:
              each is refused and what it held goes back at once, so the peak grows by little; then
              peers send 70,000-byte frames as fast as they are closed (figures printed).
  budget-shares a logged-in user of the lowest level holds 128 unfinished 1 MiB frames: it spends its
              own share of the input budget, and a level-8 user still publishes a 70 kB file.
  device-login-size devices log in with configurations of 520 and 5,500 input ports (93 kB, about
              980 kB) over XML and in binary frames (clear and compressed); each is listed, while a
              document of that size that is not a configuration, and a larger configuration, are
              refused before a login.
  strangers-flood 40 conversations from 8 addresses send whole configurations of about 1 MB
              (5,500 ports) of a known device with wrong passwords, again and again: each login is
              decided from the configuration's start, so the program's memory stays within a bound
              and returns near idle within 10 s after, the status page keeps answering, and a
              device's right-password configuration of 1 MB from another address logs in meanwhile.
  strangers-hold 40 conversations from 8 addresses send the first 1,000,000 bytes of a wrong-password
              configuration, then trickle a space every 5 s, reconnecting whenever closed: a 78 kB
              configuration with the right password from another address logs in three times
              meanwhile, and an admitted configuration that trickles is ended early.

Usage: hostile_peers.py PROGRAM WORKDIR VARIANT (run inside a fresh network namespace)."""
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

from programtest import OutputReader, check, main, program_env, stop, tcp_listening, udp_bound, wait_until

PORT = 12654
NS = 'xmlns:qvx="urn:quorvex:qvx"'
ACCESS = ("<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>"
          "<User Name='anna' Password='annapw' Level='8'/>"
          "<User Name='low' Password='lowpw' Level='1'/>"
          "<Device ID='2001' Password='devpw'/><Device ID='2002' Password='devpw'/>"
          "<Device ID='2003' Password='devpw'/><Device ID='2004' Password='devpw'/></Access>")
LATENCY_LIMIT = 1.0      # seconds, for the 90th percentile: the assertion; the figures printed are what matters
STATUS_TIMEOUT = 5.0     # one status request given up after this long (counted as this long)


def message(body):
    return ('<qvx:Message %s>%s</qvx:Message>' % (NS, body)).encode("utf-8")


class Program:
    """The program started headless with its own data root and access file; its output is read on a
    thread of its own so that its log never blocks it."""

    def __init__(self, program, work, extra=(), files=None, quarantine=False):
        access = os.path.join(work, "access.xml")
        with open(access + ".tmp", "w") as f:
            f.write(ACCESS)
        os.chmod(access + ".tmp", 0o600)
        os.rename(access + ".tmp", access)
        env = program_env()
        if quarantine:
            # Under AddressSanitizer freed memory is held back (256 MiB by default) before it is used
            # again, which would hide what the program itself keeps.
            asan = env.get("ASAN_OPTIONS", "")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8"
        self.process = subprocess.Popen(
            [program, "--view", "headless", "--data-root", os.path.join(work, "data"), "--access-file", access]
            + list(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
            preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))) if files else None)
        self.out = OutputReader(self.process.stdout.fileno())
        self.out.wait_for("Config: http://127.0.0.1:%d/" % PORT, timeout=30)
        wait_until(lambda: tcp_listening(PORT), 10, "TCP %d listening" % PORT)
        self.thread = threading.Thread(target=self._pump, daemon=True)
        self.thread.start()

    def _pump(self):
        while not self.out.closed:
            self.out.pump(0.2)

    def count(self, text):
        return self.out.text.count(text)

    def finish(self):
        code = stop(self.process, timeout=20)
        check(code == 0, "the program ended with %d" % code)


def status_once():
    """Seconds until the status page came whole over a new connection (STATUS_TIMEOUT at most)."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=STATUS_TIMEOUT) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            received = b""
            while True:
                remaining = STATUS_TIMEOUT - (time.monotonic() - started)
                if remaining <= 0:
                    return STATUS_TIMEOUT
                sock.settimeout(remaining)
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
                head, sep, body = received.partition(b"\r\n\r\n")
                if sep and b"Content-Length:" in head:
                    length = int(head.split(b"Content-Length:")[1].split(b"\r\n")[0])
                    if len(body) >= length:
                        break
            if not received.startswith(b"HTTP/1.1 200"):
                return STATUS_TIMEOUT
    except OSError:
        return STATUS_TIMEOUT
    return time.monotonic() - started


def latencies(seconds, pause=0.1):
    """Status page latencies sampled for `seconds`."""
    samples = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        samples.append(status_once())
        time.sleep(pause)
    return samples


def report(what, samples):
    """Prints the figures and returns the 90th percentile: a stalled server delays most requests, while
    one request held up by a loaded test machine must not decide."""
    ordered = sorted(samples)
    median = ordered[len(ordered) // 2]
    print("latency %s: median %.1f ms, max %.1f ms over %d requests"
          % (what, median * 1000, ordered[-1] * 1000, len(ordered)), flush=True)
    return ordered[min(len(ordered) - 1, len(ordered) * 9 // 10)]


class Attackers:
    """Runs attacking conversations, each `body(stop_event)` on a thread of its own, in a child process:
    the status page is sampled by this process, whose interpreter lock the attackers must not hold up
    (40 busy threads sharing it delay every reply the sampler reads by hundreds of milliseconds, which
    would be measured as the program's latency). `count` threads run `body`; `bodies` adds one thread each."""

    def __init__(self, count, body, bodies=()):
        import multiprocessing
        context = multiprocessing.get_context("fork")
        self.stop = context.Event()
        targets = [body] * count + list(bodies)
        self.process = context.Process(target=Attackers._run, args=(targets, self.stop), daemon=True)
        self.process.start()

    @staticmethod
    def _run(targets, stop_event):
        threads = [threading.Thread(target=target, args=(stop_event,), daemon=True) for target in targets]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(10)
        os._exit(0)

    def end(self):
        self.stop.set()
        self.process.join(15)
        if self.process.is_alive():
            self.process.kill()
            self.process.join(5)


# ---- attachment ----

ANNOUNCING = message('<qvx:MaintenanceMessage qvx:Type="Binary Packet">'
                     '<qvx:DataSize>100000</qvx:DataSize></qvx:MaintenanceMessage>')


def announce_and_never_send(stop_event):
    """About 90 bytes a second: every second a document announcing 100000 bytes of attachment and the
    zero byte that starts it, and nothing more."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
            while not stop_event.is_set():
                sock.sendall(ANNOUNCING + b"\0")
                stop_event.wait(1.0)
    except OSError:
        pass


def slow_attachment_then_ping():
    """An attachment that arrives in pieces over three seconds is taken whole: the document after it
    (a "Test Message") is answered. The attachment looks like the start of a document, so a cut one
    would swallow the ping."""
    piece = b"<qvx:Message>" * 10
    document = message('<qvx:MaintenanceMessage qvx:Type="Binary Packet">'
                       '<qvx:DataSize>%d</qvx:DataSize></qvx:MaintenanceMessage>' % (len(piece) * 4))
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        sock.sendall(document + b"\0")
        for _ in range(4):
            time.sleep(0.75)
            sock.sendall(piece)
        sock.sendall(message('<qvx:MaintenanceMessage qvx:Type="Test Message"/>'))
        received = b""
        deadline = time.monotonic() + 10
        while b"Test Message Received" not in received and time.monotonic() < deadline:
            chunk = sock.recv(65536)
            if not chunk:
                break
            received += chunk
    check(b"Test Message Received" in received, "the document after a slow attachment was not answered")


def attachment(program, work):
    prog = Program(program, work)
    before = report("before the attack", latencies(3))
    attack = Attackers(4, announce_and_never_send)
    time.sleep(1)
    during = report("during the attack", latencies(10))
    slow_attachment_then_ping()
    attack.end()
    check(before < LATENCY_LIMIT, "the status page was slow before the attack")
    check(during < LATENCY_LIMIT, "the status page took %.1f s during the attack" % during)
    prog.finish()


# ---- partial ----

def partial(program, work):
    # A short receive timeout is not a setting of the program: the default (60 s) is waited for.
    prog = Program(program, work)
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
        sock.sendall(b"<")
        sock.settimeout(100)
        started = time.monotonic()
        try:
            closed = sock.recv(65536, socket.MSG_PEEK) == b""
            while not closed and time.monotonic() - started < 100:
                data = sock.recv(65536)
                closed = data == b""
        except OSError:
            closed = True
        waited = time.monotonic() - started
    print("a conversation that sent only '<' closed after %.0f s" % waited, flush=True)
    check(closed and waited < 95, "the conversation that sent only '<' was held for %.0f s" % waited)
    wait_until(lambda: prog.count("TCP Connection Receive Timeout") >= 1, 10, "the receive timeout logged")
    prog.finish()


# ---- rtmp ----

def rtmp(program, work):
    """An RTMP conversation that completes the handshake and then sends what no chunk reader can
    follow, and stays: it is closed and the failure is logged once."""
    prog = Program(program, work)
    before = report("before the attack", latencies(2))
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        check(rtmp_handshake(sock), "the server closed during the handshake")
        sock.sendall(b"\xff\x00" + b"\xee" * 4000)
        sock.settimeout(10)
        closed = False
        deadline = time.monotonic() + 10
        while not closed and time.monotonic() < deadline:
            try:
                closed = sock.recv(65536) == b""
            except socket.timeout:
                break
            except OSError:
                closed = True
        during = report("after the failing stream", latencies(2))
    time.sleep(0.5)
    failures = prog.count("RTMP Failure")
    print("RTMP Failure logged %d times" % failures, flush=True)
    check(closed, "the failed RTMP conversation was left open")
    check(failures == 1, "RTMP Failure logged %d times" % failures)
    check(before < LATENCY_LIMIT and during < LATENCY_LIMIT, "the status page was slow")
    prog.finish()


# ---- descriptors ----

FILES = 128  # the program's descriptor limit in this variant


def cpu_seconds(pid):
    """User and system CPU time of process `pid` so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(program, work):
    """Connections beyond the program's descriptor limit wait in the kernel's queue: the program
    pauses accepting (logged once) instead of spinning, and serves again once descriptors are free."""
    prog = Program(program, work, files=FILES)
    # At the descriptor limit UndefinedBehaviorSanitizer cannot open the pipe with which it probes an
    # object of a type it has not checked yet, and would report a sound virtual call as one on an
    # invalid object. So every path the attack takes runs once beforehand: the periodic tasks (the
    # status requests below span several seconds), connections accepted while others are held, and
    # conversations that end without a word.
    quiet = [socket.create_connection(("127.0.0.1", PORT), timeout=5) for _ in range(4)]
    before = report("before the attack", latencies(8))
    for sock in quiet:
        sock.close()
    held = []
    for _ in range(2 * FILES):
        held.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
    time.sleep(1)
    first = cpu_seconds(prog.process.pid)
    time.sleep(3)
    busy = (cpu_seconds(prog.process.pid) - first) / 3
    print("CPU at the descriptor limit: %.0f%% of a core" % (busy * 100), flush=True)
    paused = prog.count("Accepting connections paused")
    for sock in held:
        sock.close()
    wait_until(lambda: status_once() < LATENCY_LIMIT, 30, "the status page answering again")
    after = report("after the held connections closed", latencies(2))
    check(busy < 0.5, "the program used %.0f%% of a core at the descriptor limit" % (busy * 100))
    check(paused == 1, "the pause was logged %d times while the limit lasted" % paused)
    check(before < LATENCY_LIMIT and after < LATENCY_LIMIT, "the status page was slow")
    prog.finish()


# ---- memory ----

def rss_kb(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def hold_unfinished(size, results):
    """Sends `size` bytes of a document that never ends and keeps the conversation open."""
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=20)
    try:
        sock.sendall(b'<qvx:Message %s><qvx:MaintenanceMessage qvx:Type="Test Message" qvx:Pad="' % NS.encode()
                     + b"a" * size)
    except OSError:
        pass  # refused and closed part way
    results.append(sock)


def login(sock, user, password):
    sock.sendall(message("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                         "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>" % (user, password)))


def read_until(sock, needle, timeout):
    """The bytes received until `needle` came (None when it did not within `timeout`)."""
    received = b""
    deadline = time.monotonic() + timeout
    while needle not in received:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        received += chunk
    return received


def memory(program, work):
    """Unauthenticated conversations each holding an unfinished document of almost 1 MiB: each is
    refused at the small limit of a conversation without a login, so together they cost little; a
    logged-in monitor may still send a large document."""
    count, size = 300, 1000 * 1000
    prog = Program(program, work, quarantine=True)
    pid = prog.process.pid
    baseline = rss_kb(pid)
    held = []
    senders = [threading.Thread(target=hold_unfinished, args=(size, held)) for _ in range(count)]
    for thread in senders:
        thread.start()
    for thread in senders:
        thread.join(60)
    # Every refusal is logged; on a loaded machine the last ones can come a while after the senders
    # are done.
    deadline = time.monotonic() + 30
    while prog.count("XML message too long") < count and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(1)
    grown = (rss_kb(pid, "VmHWM") - baseline) // 1024
    print("memory: %d conversations with an unfinished %d-byte document: peak grew by %d MiB"
          % (count, size, grown), flush=True)
    refused = prog.count("XML message too long")
    print("refused: %d" % refused, flush=True)
    for sock in held:
        sock.close()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        login(sock, "anna", "annapw")
        check(read_until(sock, b"Set Monitor ID", 10) is not None, "the monitor was not logged in")
        sock.sendall(message('<qvx:MaintenanceMessage qvx:Type="Test Message"/>'
                             + "<qvx:Pad>%s</qvx:Pad>" % ("b" * 500000)))
        check(read_until(sock, b"Test Message Received", 20) is not None,
              "a logged-in monitor's 500 kB document was not answered")
    check(refused >= count, "only %d of %d unfinished documents were refused" % (refused, count))
    check(grown < 120, "the program's peak memory grew by %d MiB" % grown)
    prog.finish()


# ---- streams-memory ----

WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def websocket_upgrade(sock, path, extra=""):
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Protocol: qvx\r\n%s\r\n"
                  % (path, PORT, WS_KEY, extra)).encode())
    reply = read_until(sock, b"\r\n\r\n", 20)
    return reply is not None and reply.startswith(b"HTTP/1.1 101 ")


def websocket_frame(opcode, length, payload=b""):
    """A masked frame header announcing `length` bytes, followed by `payload` (mask of zeros)."""
    head = bytes([0x80 | opcode]) + bytes([0x80 | 127]) + struct.pack(">Q", length)
    return head + b"\0\0\0\0" + payload


def unfinished_http(sock, size):
    sock.sendall(b"GET /videostreams.html HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    line = b"X-Pad: " + b"a" * 990 + b"\r\n"
    for _ in range(size // len(line)):
        sock.sendall(line)


def unfinished_websocket(sock, size):
    if websocket_upgrade(sock, "/websocket"):
        sock.sendall(websocket_frame(2, size) + b"b" * (size - 1000))


def rtmp_handshake(sock):
    """The client's side of the RTMP handshake (C0+C1, then C2 echoing S1); False when the server
    closed during it."""
    sock.sendall(b"\x03" + bytes(1536))
    received = b""
    while len(received) < 1 + 2 * 1536:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        received += chunk
    sock.sendall(received[1:1 + 1536])
    return True


def unfinished_rtmp(sock, size):
    if not rtmp_handshake(sock):
        return
    # An AMF0 command (type 20) of `size` bytes on chunk stream 3, in chunks of 128 bytes, cut short.
    sock.sendall(b"\x03" + b"\0\0\0" + struct.pack(">I", size)[1:] + b"\x14" + b"\0\0\0\0")
    piece = b"c" * 128 + b"\xc3"
    sock.sendall(piece * ((size - 1000) // 128))


def hold_unfinished_stream(kind, size, results):
    try:
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    except OSError:
        return
    try:
        (unfinished_http, unfinished_websocket, unfinished_rtmp)[kind](sock, size)
    except OSError:
        pass  # refused and closed part way
    results.append(sock)


def streams_memory(program, work):
    """1,000 conversations without a login, a third each holding an unfinished HTTP request header,
    WebSocket message or RTMP message of about 1 MB: each is refused at the small limit of a
    conversation without a login, so together they cost little; a logged-in WebSocket conversation
    (the page's "/websocket_auth") may still send a 500 kB message."""
    count, size = 1000, 1000 * 1000
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    prog = Program(program, work, quarantine=True, files=4096)
    pid = prog.process.pid
    baseline = rss_kb(pid)
    held = []
    senders = [threading.Thread(target=hold_unfinished_stream, args=(n % 3, size, held)) for n in range(count)]
    started = time.monotonic()
    for thread in senders:
        thread.start()
    for thread in senders:
        thread.join(max(1, 150 - (time.monotonic() - started)))
    time.sleep(2)
    grown = (rss_kb(pid, "VmHWM") - baseline) // 1024
    refused = {text: prog.count(text) for text in ("HTTP request too long", "Web Socket message too long",
                                                  "RTMP Failure", "too many header lines")}
    print("memory: %d conversations with an unfinished %d-byte HTTP header, WebSocket or RTMP message: "
          "peak grew by %d MiB; refused: %s" % (count, size, grown, refused), flush=True)
    for sock in held:
        sock.close()
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as sock:
        check(websocket_upgrade(sock, "/websocket_auth", "Origin: http://127.0.0.1:%d\r\nAuthorization: Basic %s\r\n"
                                % (PORT, basic("anna", "annapw"))), "the logged-in WebSocket was refused")
        sock.sendall(websocket_frame(1, 500_000, b" " * 500_000) + websocket_frame(9, 5, b"probe"))
        answer = read_until(sock, b"probe", 20)
        check(answer is not None and b"\x8a\x05probe" in answer,
              "the logged-in WebSocket's 500 kB message was not taken (%r)" % (answer or b"")[:40])
    check(sum(refused.values()) >= count * 9 // 10, "only %d of %d unfinished messages were refused"
          % (sum(refused.values()), count))
    check(grown < 150, "the program's peak memory grew by %d MiB" % grown)
    prog.finish()


# ---- logins ----

REJECTION = "User Rejection (internal permissions)"


def identification(user, password):
    return message("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                   "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>" % (user, password))


def guess_continuously(stop_event):
    """Wrong passwords as fast as the conversation takes them."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
            guess = 0
            while not stop_event.is_set():
                sock.sendall(b"".join(identification("anna", "guess%d" % (guess + i)) for i in range(20)))
                guess += 20
                stop_event.wait(0.05)
    except OSError:
        pass


def logins(program, work):
    """Password guessing over XML conversations: one conversation with 2000 wrong passwords then the
    right one, then 40 conversations guessing in parallel. The refusals are paced (one decision per
    conversation a second, fewer for an address with many failures), the right password still logs in,
    and the status page keeps answering."""
    prog = Program(program, work)
    before = report("before the attack", latencies(2))
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        started = time.monotonic()
        sock.sendall(b"".join(identification("anna", "wrong%d" % i) for i in range(2000))
                     + identification("anna", "annapw"))
        check(read_until(sock, b"Set Monitor ID", 20) is not None, "the right password did not log in")
        took = time.monotonic() - started
    time.sleep(0.5)
    decided = prog.count(REJECTION)
    print("2000 wrong passwords then the right one: logged in after %.2f s, %d refusals decided"
          % (took, decided), flush=True)
    check(took >= 0.9, "the right password after 2000 wrong ones logged in after %.2f s" % took)
    check(decided <= 3, "%d of the 2000 wrong passwords were decided" % decided)

    first = prog.count(REJECTION)
    attack = Attackers(40, guess_continuously)
    during = report("during 40 guessing conversations", latencies(6))
    attack.end()
    guesses = prog.count(REJECTION) - first
    print("40 conversations guessing for 6 s: %d refusals decided" % guesses, flush=True)
    check(guesses <= 80, "%d guesses decided in 6 s" % guesses)
    check(before < LATENCY_LIMIT and during < LATENCY_LIMIT, "the status page was slow")
    # The right password from the same address still logs in, once the address's turn comes.
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        sock.sendall(identification("anna", "annapw"))
        check(read_until(sock, b"Set Monitor ID", 40) is not None,
              "the right password did not log in after the attack")
    prog.finish()


# ---- http-logins ----

GUESS_SECONDS = 10


def http_exchange(sock, request, timeout):
    """Sends one request on a kept-alive conversation and reads its answer; returns the status code
    (0 when the conversation closed or the answer did not come within `timeout`)."""
    sock.sendall(request)
    received = b""
    deadline = time.monotonic() + timeout
    while True:
        head, sep, body = received.partition(b"\r\n\r\n")
        if sep:
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(body) >= length:
                return int(head.split(b" ")[1])
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return 0
        sock.settimeout(remaining)
        chunk = sock.recv(65536)
        if not chunk:
            return 0
        received += chunk


def basic(user, password):
    import base64
    return base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def http_guess_request(kind, guess):
    if kind == 0:
        return ("GET /videostreams.html HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n"
                % basic("anna", "guess%d" % guess)).encode()
    if kind == 1:
        return ("GET /videostreams.html?username=anna&password=guess%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                % guess).encode()
    return ("GET /stream/device_2001_camera_1.flv?up=anna,guess%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            % guess).encode()


def http_guesser(kind):
    """Wrong passwords one after the other, each sent once the previous one was answered (a new
    conversation when the server closed the last one)."""
    def body(stop_event):
        guess = 0
        while not stop_event.is_set():
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
                    while not stop_event.is_set():
                        guess += 1
                        if http_exchange(sock, http_guess_request(kind, guess), 15) == 0:
                            break
            except OSError:
                stop_event.wait(0.01)
    return body


def paced_guessing(prog, what, decision, start):
    """Runs the attack `start()` starts (an Attackers) for GUESS_SECONDS while sampling the status page;
    checks that few guesses were decided (`decision` logged once per decision) and that the page kept
    answering."""
    before = report("before the attack", latencies(2))
    first = prog.count(decision)
    attack = start()
    during = report("during 40 guessing %s conversations" % what, latencies(GUESS_SECONDS))
    attack.end()
    time.sleep(0.5)
    guesses = prog.count(decision) - first
    print("40 %s conversations guessing for %d s: %d guesses decided (%.1f a second)"
          % (what, GUESS_SECONDS, guesses, guesses / GUESS_SECONDS), flush=True)
    check(guesses <= 60, "%d %s guesses decided in %d s" % (guesses, what, GUESS_SECONDS))
    check(before < LATENCY_LIMIT and during < LATENCY_LIMIT, "the status page was slow")


def http_logins(program, work):
    """40 HTTP conversations guess passwords in parallel for 10 s (Basic headers, query parameters and
    HTTP-FLV "up" values); the guesses decided are counted from the log (one "User Rejection" each).
    Paced per address, few are decided; the right password still logs in once its turn comes."""
    def start():
        return Attackers(0, None, [http_guesser(n % 3) for n in range(40)])

    prog = Program(program, work)
    paced_guessing(prog, "HTTP", REJECTION, start)
    # The right password from the same address: a browser asks again after each 401.
    started = time.monotonic()
    status = 0
    while status != 200 and time.monotonic() - started < 40:
        with socket.create_connection(("127.0.0.1", PORT), timeout=20) as sock:
            status = http_exchange(sock, ("GET /videostreams.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Authorization: Basic %s\r\n\r\n" % basic("anna", "annapw")).encode(), 20)
    print("the right password logged in after %.1f s" % (time.monotonic() - started), flush=True)
    check(status == 200, "the right password did not log in after the attack (%d)" % status)
    prog.finish()


# ---- device-logins ----

DEVICE_REJECTION = "Device Rejection (internal permissions)"


def device_configuration(password):
    return message('<qvx:CaptureDeviceConfig qvx:DeviceModel="hostile" qvx:SoftwareVersion="1.0" qvx:DeviceID="2001" '
                   'qvx:Password="%s"><qvx:VideoChannels qvx:Quantity="1"/></qvx:CaptureDeviceConfig>' % password)


def device_guesser(stop_event):
    """Device configurations with wrong passwords as fast as the conversation takes them; a new
    conversation each time the server closed the last one."""
    guess = 0
    while not stop_event.is_set():
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
                while not stop_event.is_set():
                    sock.sendall(b"".join(device_configuration("guess%d" % (guess + i)) for i in range(20)))
                    guess += 20
                    stop_event.wait(0.05)
        except OSError:
            stop_event.wait(0.01)


def events_history(work):
    text = ""
    for folder, _, names in os.walk(os.path.join(work, "data")):
        for name in names:
            if name.startswith("EventsLog_"):
                with open(os.path.join(folder, name), "rb") as f:
                    text += f.read().decode("utf-8", "replace")
    return text


def device_logins(program, work):
    """40 conversations send device configurations with wrong passwords in parallel for 10 s, each
    guesser connecting again whenever the server closes its conversation; the refusals decided are
    counted from the log. Paced per address, few are decided; the right password still logs the device
    in (it sends its configuration again each second until it is listed)."""
    prog = Program(program, work)
    paced_guessing(prog, "device", DEVICE_REJECTION, lambda: Attackers(40, device_guesser))
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        while 'qvx:DeviceID="2001" qvx:Type="Device Connected"' not in events_history(work):
            check(time.monotonic() - started < 40, "the right device password did not log in")
            sock.sendall(device_configuration("devpw"))
            time.sleep(1)
    print("the right device password logged in after %.1f s" % (time.monotonic() - started), flush=True)
    prog.finish()


# ---- sessions ----

UDP_PORT = 12655
SESSION_BEGINS = "Traditional Packet Session Beginning"


def open_session(source):
    """One datagram that opens a message-packet session (type 18, flag 1), from a new port of `source`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind((source, 0))
        sock.sendto(b"QVX" + struct.pack("<BBIIIH", 18, 2, 1, 1, 0, 0), ("127.0.0.1", UDP_PORT))


def sessions(program, work):
    """3000 datagram sessions opened by one datagram each, none logging in: at most a few dozen are
    kept for one address (the refusal logged once); another address still opens one."""
    count = 3000
    prog = Program(program, work, quarantine=True)
    wait_until(lambda: udp_bound(UDP_PORT), 10, "UDP %d bound" % UDP_PORT)
    before = report("before the flood", latencies(2))
    baseline = rss_kb(prog.process.pid)
    for _ in range(count):
        open_session("127.0.0.1")
    time.sleep(2)
    opened = prog.count(SESSION_BEGINS)
    grown = (rss_kb(prog.process.pid) - baseline) // 1024
    during = report("after the flood", latencies(2))
    print("%d opening datagrams: %d sessions kept, memory grew by %d MiB, refusal logged %d times"
          % (count, opened, grown, prog.count("Packet session refused")), flush=True)
    check(opened <= 64, "%d sessions were kept for one address" % opened)
    check(prog.count("Packet session refused") == 1, "the refusal was not logged once")
    open_session("127.0.0.2")
    wait_until(lambda: prog.count(SESSION_BEGINS) > opened, 10, "a session of another address")
    check(before < LATENCY_LIMIT and during < LATENCY_LIMIT, "the status page was slow")
    prog.finish()


# ---- frames-memory ----

def frame_churn(stop_event):
    """Connects, sends one binary frame announcing and carrying 70,000 bytes (just above what a
    conversation without a login may hold), waits to be closed; again until stopped."""
    data = b"\x01\x2a\x53\xe8" + struct.pack("<I", 70_000) + b"u" * 70_000
    while not stop_event.is_set():
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
                sock.sendall(data)
                while sock.recv(65536):
                    pass
        except OSError:
            stop_event.wait(0.01)


def unfinished_frames(count, go, ready):
    """`count` conversations that connect, then, all at once when `go` is set, send the start of a
    binary frame announcing 1,000,000 bytes (130,000 bytes of it) and stay."""
    def body(stop_event):
        socks = []
        for _ in range(count):
            try:
                socks.append(socket.create_connection(("127.0.0.1", PORT), timeout=30))
            except OSError:
                pass
        ready.put(len(socks))
        go.wait(60)
        data = b"\x01\x2a\x53\xe8" + struct.pack("<I", 1_000_000) + b"u" * 130_000
        for sock in socks:
            try:
                sock.sendall(data)
            except OSError:
                pass  # refused and closed part way
        stop_event.wait(60)
        for sock in socks:
            sock.close()
    return body


def frames_memory(program, work):
    """Conversations without a login that send binary frames above what they may hold are refused;
    what each held goes back at once. 1,000 of them send the start of a 1 MB frame at the same moment
    (their conversations accepted beforehand): the program's peak memory grows by little. Then peers
    send 70,000-byte frames as fast as they are closed for a few seconds: the figures are printed."""
    import multiprocessing
    count = 1000
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    prog = Program(program, work, quarantine=True, files=8192)
    pid = prog.process.pid
    context = multiprocessing.get_context("fork")
    go, ready = context.Event(), context.Queue()
    attack = Attackers(0, None, [unfinished_frames(count // 40, go, ready) for _ in range(40)])
    connected = sum(ready.get(timeout=60) for _ in range(40))
    # Every conversation is accepted and has made what an idle one holds.
    wait_until(lambda: status_once() < LATENCY_LIMIT, 30, "the status page")
    time.sleep(1)
    baseline, peak_before = rss_kb(pid), rss_kb(pid, "VmHWM")
    go.set()
    wait_until(lambda: prog.count("Binary message too big!") >= connected * 9 // 10, 60, "the frames refused")
    time.sleep(1)
    grown = (max(rss_kb(pid, "VmHWM"), peak_before) - max(baseline, peak_before)) // 1024
    refused = prog.count("Binary message too big!")
    print("memory: %d conversations started an unfinished 1 MB frame at once: peak grew by %d MiB; %d refused"
          % (connected, grown, refused), flush=True)
    attack.end()

    churn_before = rss_kb(pid)
    churn = Attackers(16, frame_churn)
    samples = []
    for _ in range(4):
        time.sleep(1)
        samples.append(rss_kb(pid))
    churn.end()
    time.sleep(3)
    print("memory: 70,000-byte frames for 4 s: %d MiB before, %d MiB at most during, %d MiB 3 s after; "
          "%d refused in all" % (churn_before // 1024, max(samples) // 1024, rss_kb(pid) // 1024,
                                 prog.count("Binary message too big!")), flush=True)
    check(connected >= count * 9 // 10, "only %d of %d conversations connected" % (connected, count))
    check(refused >= connected * 9 // 10, "only %d of %d frames were refused" % (refused, connected))
    check(grown < 24, "the program's peak memory grew by %d MiB for %d refused frames" % (grown, refused))
    prog.finish()


# ---- budget-shares ----

def frame(body):
    return b"\x01\x2a\x53\xe8" + struct.pack("<I", len(body)) + body


def frame_texts_until(peer, needle, timeout):
    """The texts of the frames `peer` receives until one holds `needle` (None when none did in time)."""
    import binary_peer
    texts = b""
    deadline = time.monotonic() + timeout
    while needle not in texts:
        body = peer.next_body(deadline)
        if body is None:
            return None
        texts += binary_peer.text_of(body)
    return texts


def frame_login(user, password, timeout=20):
    """A binary-frame conversation logged in as `user` (None when the login was not answered)."""
    import binary_peer
    peer = binary_peer.FramePeer(PORT)
    peer.send(message("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                      "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>" % (user, password)))
    if frame_texts_until(peer, b"Set Monitor ID", timeout) is None:
        peer.close()
        return None
    return peer


def publish(peer, size):
    """Publishes `size` bytes as one frame (a "Publish File" document, a zero byte and the file): the
    "File Published" result, or None when none came."""
    import re
    document = message('<qvx:MaintenanceMessage qvx:Type="Publish File"><qvx:ReceiveToken>7</qvx:ReceiveToken>'
                       '<qvx:FileName>budget.bin</qvx:FileName><qvx:DataSize>%d</qvx:DataSize>'
                       '<qvx:DeviceID>0</qvx:DeviceID></qvx:MaintenanceMessage>' % size)
    try:
        peer.send(document + b"\0" + bytes(size))
    except OSError:
        return None
    texts = frame_texts_until(peer, b'qvx:Type="File Published"', 30)
    found = re.search(rb'qvx:Type="File Published">.*?<qvx:Result>(-?\d+)</qvx:Result>', texts or b"", re.S)
    return int(found.group(1)) if found else None


def budget_shares(program, work):
    """A logged-in user of the lowest level holds 128 conversations, each with an unfinished frame
    announcing 1 MiB (and 1,000 bytes of it): it spends its own share of the input budget (those
    beyond it are refused, "Input budget exhausted"), not the others': a level-8 user still publishes
    a 70 kB file at once."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    prog = Program(program, work, files=4096)
    held = []
    for _ in range(128):
        peer = frame_login("low", "lowpw")
        check(peer is not None, "the low user did not log in")
        try:
            peer.sock.sendall(b"\x01\x2a\x53\xe8" + struct.pack("<I", 1 << 20) + b"u" * 1000)
        except OSError:
            pass  # refused and closed
        held.append(peer)
    # The frames beyond the user's share are refused as they are read (a program that takes them all
    # refuses none: then the announcements have had these 5 s to be read).
    deadline = time.monotonic() + 5
    while prog.count("Input budget exhausted") < 100 and time.monotonic() < deadline:
        time.sleep(0.1)
    refused = prog.count("Input budget exhausted")
    print("128 unfinished 1 MiB frames of the low user: %d refused" % refused, flush=True)
    anna = frame_login("anna", "annapw")
    check(anna is not None, "anna did not log in")
    result = publish(anna, 70_000)
    print("anna's 70 kB publication while they are held: result %s" % result, flush=True)
    anna.close()
    for peer in held:
        peer.close()
    check(result == 0, "a level-8 user's 70 kB publication failed (result %s) while another user's frames "
          "were held" % result)
    check(refused >= 100, "only %d of the low user's 128 frames were refused: one user spent more than "
          "its share" % refused)
    prog.finish()


# ---- device-login-size ----

def configuration(device_id, ports, password="devpw"):
    """A device's configuration with `ports` input ports, each tied to a video and an audio channel
    (178 bytes a port)."""
    port = ('<qvx:InputPort qvx:DefaultValue="0"><qvx:VideoChannels><qvx:Index>0</qvx:Index></qvx:VideoChannels>'
            '<qvx:AudioChannels><qvx:Index>0</qvx:Index></qvx:AudioChannels></qvx:InputPort>')
    return message('<qvx:CaptureDeviceConfig qvx:DeviceModel="many ports" qvx:SoftwareVersion="1.0" '
                   'qvx:DeviceID="%d" qvx:Password="%s"><qvx:VideoChannels qvx:Quantity="4"/>'
                   '<qvx:AudioChannels qvx:Quantity="4"/><qvx:InputPorts>%s</qvx:InputPorts>'
                   '</qvx:CaptureDeviceConfig>' % (device_id, password, port * ports))


def device_listed(work, device_id):
    return 'qvx:DeviceID="%d" qvx:Type="Device Connected"' % device_id in events_history(work)


def device_login_size(program, work):
    """Devices log in with configurations larger than a conversation without a login may otherwise
    hold: 520 input ports (93 kB) over XML, 5,500 ports (about 980 kB) over XML and in a clear binary
    frame, and 5,500 ports compressed in a small frame; each is listed. A document of the same size that
    is not a configuration is still refused at the small limit, and so is a configuration above the
    largest a device sends."""
    import zlib
    prog = Program(program, work)
    # The program lists one device at a time: each logs in, is listed, and leaves before the next.
    cases = [(2001, 520, "xml"), (2002, 5500, "xml"), (2003, 5500, "frame"), (2004, 5500, "compressed")]
    for device_id, ports, form in cases:
        text = configuration(device_id, ports)
        with socket.create_connection(("127.0.0.1", PORT), timeout=20) as sock:
            if form == "xml":
                sock.sendall(text)
            else:
                sock.sendall(frame(text if form == "frame" else zlib.compress(text, 1)))
            print("device %d: %d input ports, %d bytes (%s)" % (device_id, ports, len(text), form), flush=True)
            wait_until(lambda: device_listed(work, device_id), 30, "device %d (%d ports, %s) listed"
                       % (device_id, ports, form))
        wait_until(lambda: 'qvx:DeviceID="%d" qvx:Type="Device Disconnected"' % device_id in events_history(work),
                   30, "device %d gone" % device_id)
    # The same size without being a configuration, and a configuration above 1 MiB: refused.
    before = prog.count("XML message too long")
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as sock:
        try:
            sock.sendall(message('<qvx:MaintenanceMessage qvx:Type="Test Message" qvx:Pad="%s"/>' % ("a" * 100_000)))
        except OSError:
            pass
        check(read_until(sock, b"Test Message Received", 10) is None, "a 100 kB document before a login was taken")
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as sock:
        try:
            sock.sendall(configuration(2001, 6000))
        except OSError:
            pass
        check(read_until(sock, b"never", 10) is None, "the connection stayed open")
    wait_until(lambda: prog.count("XML message too long") >= before + 2, 10, "both refusals logged")
    prog.finish()


# ---- strangers-flood and strangers-hold ----

ATTACKING_ADDRESSES = ["127.0.0.%d" % (11 + i) for i in range(8)]
DEVICE_ADDRESS = "127.0.0.100"
STRANGERS = 40


def connect_from(source, timeout=10):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", PORT))
    return sock


def stranger_body(index, action, pause=0.05):
    """An attacking conversation from one of the attacking addresses: `action(sock, stop_event)` on a
    new conversation `pause` seconds after the last one ended."""
    source = ATTACKING_ADDRESSES[index % len(ATTACKING_ADDRESSES)]

    def body(stop_event):
        while not stop_event.is_set():
            try:
                with connect_from(source) as sock:
                    action(sock, stop_event)
            except OSError:
                pass
            stop_event.wait(pause)
    return body


def device_logs_in(work, device_id, text, timeout):
    """A device's configuration sent from DEVICE_ADDRESS until the device is listed, then its
    conversation ends and the device leaves: the seconds until it was listed, or None when it was not
    listed (or did not leave) within `timeout` seconds each."""
    started = time.monotonic()
    connected = 'qvx:DeviceID="%d" qvx:Type="Device Connected"' % device_id
    disconnected = 'qvx:DeviceID="%d" qvx:Type="Device Disconnected"' % device_id
    listed_before = events_history(work).count(connected)
    gone_before = events_history(work).count(disconnected)
    while events_history(work).count(connected) <= listed_before:
        if time.monotonic() - started > timeout:
            print("device %d was not listed within %d s" % (device_id, timeout), flush=True)
            return None
        try:
            with connect_from(DEVICE_ADDRESS, timeout=20) as sock:
                sock.sendall(text)
                deadline = time.monotonic() + 10
                while events_history(work).count(connected) <= listed_before and time.monotonic() < deadline:
                    time.sleep(0.1)
        except OSError:
            time.sleep(0.5)
    took = time.monotonic() - started
    while events_history(work).count(disconnected) <= gone_before:
        if time.monotonic() - started > took + timeout:
            print("device %d did not leave within %d s" % (device_id, timeout), flush=True)
            return None
        time.sleep(0.1)
    return took


class Sampler:
    """Samples the program's resident memory and the status page on a thread while an attack runs."""

    def __init__(self, pid):
        self.pid, self.rss, self.latencies = pid, [], []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            self.rss.append(rss_kb(self.pid))
            self.latencies.append(status_once())
            self.stop.wait(0.1)

    def end(self):
        self.stop.set()
        self.thread.join(10)


def settled_rss(pid, bound_kb, seconds):
    """Seconds until the resident memory came below `bound_kb` (None: not within `seconds`)."""
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        if rss_kb(pid) <= bound_kb:
            return time.monotonic() - started
        time.sleep(0.2)
    return None


# Resident memory the attacks may add to the idle program (MiB): during the attack, which includes the
# admitted 1 MB configuration being parsed, and 10 s after it.
FLOOD_GROWTH_MIB = 160
AFTER_GROWTH_MIB = 48


def strangers_flood(program, work):
    prog = Program(program, work, quarantine=True)
    try:
        strangers_flood_checks(prog, work)
    finally:
        if prog.process.poll() is None:
            stop(prog.process, timeout=20)


def strangers_hold(program, work):
    prog = Program(program, work, quarantine=True)
    try:
        strangers_hold_checks(prog, work)
    finally:
        if prog.process.poll() is None:
            stop(prog.process, timeout=20)


def strangers_flood_checks(prog, work):
    pid = prog.process.pid
    wrong = configuration(2001, 5500, password="wrong")
    right = configuration(2002, 5500)
    # The program has parsed one large configuration (its first one, as the attack's real device will)
    # and answered the status page before the idle figure is taken.
    check(device_logs_in(work, 2003, configuration(2003, 5500), 30) is not None, "device 2003 was not listed")
    before = report("before the flood", latencies(3))
    idle = rss_kb(pid)

    def flood(sock, stop_event):
        while not stop_event.is_set():
            sock.sendall(wrong)

    sampler = Sampler(pid)
    cpu_before, flood_started = cpu_seconds(pid), time.monotonic()
    # Each conversation refused is closed at once; its attacker comes back a fifth of a second later.
    attack = Attackers(0, None, [stranger_body(i, flood, 0.2) for i in range(STRANGERS)])
    time.sleep(5)
    took = device_logs_in(work, 2002, right, 30)
    time.sleep(max(0.0, 15 - (took or 15)))
    cpu = (cpu_seconds(pid) - cpu_before) / (time.monotonic() - flood_started)
    attack.end()
    sampler.end()
    print("CPU during the flood: %.0f%% of a core" % (cpu * 100), flush=True)
    during = report("during the flood", sampler.latencies)
    peak = max(sampler.rss)
    settled = settled_rss(pid, idle + AFTER_GROWTH_MIB * 1024, 10)
    rejections = prog.count("Device Rejection (internal permissions)")
    print("memory: idle %d MiB, at most %d MiB during the flood, %d MiB after (%s); %d rejections logged; "
          "the right password logged in after %s s"
          % (idle // 1024, peak // 1024, rss_kb(pid) // 1024,
             "within %.1f s" % settled if settled is not None else "not within 10 s", rejections,
             "%.1f" % took if took is not None else "no"), flush=True)
    check(took is not None, "the right password did not log in during the flood")
    check(rejections > 0, "no wrong password was refused")
    check(peak - idle < FLOOD_GROWTH_MIB * 1024, "the flood grew the program by %d MiB" % ((peak - idle) // 1024))
    check(settled is not None, "the memory did not return near idle within 10 s after the flood")
    check(before < LATENCY_LIMIT and during < LATENCY_LIMIT, "the status page was slow")
    prog.finish()


def strangers_hold_checks(prog, work):
    pid = prog.process.pid
    start = configuration(2001, 5500, password="wrong")[:1_000_000]
    right = configuration(2002, 440)
    before = report("before the attack", latencies(2))
    idle = rss_kb(pid)

    def hold(sock, stop_event):
        sock.sendall(start)
        while not stop_event.wait(5):
            sock.sendall(b" ")

    sampler = Sampler(pid)
    attack = Attackers(0, None, [stranger_body(i, hold) for i in range(STRANGERS)])
    time.sleep(5)
    took = []
    for _ in range(3):
        took.append(device_logs_in(work, 2002, right, 20))
        if took[-1] is None:
            break
    # A configuration with the right password is admitted, then stops: it is ended early.
    slow_before = prog.count("Device configuration too slow")
    started = time.monotonic()
    with connect_from("127.0.0.50") as sock:
        sock.sendall(configuration(2003, 5500)[:200_000])
        while prog.count("Device configuration too slow") == slow_before and time.monotonic() - started < 20:
            time.sleep(0.1)
    ended = time.monotonic() - started if prog.count("Device configuration too slow") > slow_before else None
    attack.end()
    sampler.end()
    during = report("during the attack", sampler.latencies)
    budget = prog.count("Input budget exhausted")
    print("memory: idle %d MiB, at most %d MiB during the attack; %d configurations refused by the budget; "
          "the 78 kB configuration logged in after %s s"
          % (idle // 1024, max(sampler.rss) // 1024, budget,
             ", ".join("%.1f" % t if t is not None else "no" for t in took)), flush=True)
    print("an admitted configuration that stopped after 200,000 bytes was %s"
          % ("ended after %.1f s" % ended if ended is not None else "not ended within 20 s"), flush=True)
    check(None not in took, "the 78 kB configuration did not log in every time")
    check(ended is not None, "an admitted configuration that stopped kept its hold")
    check(before < LATENCY_LIMIT and during < LATENCY_LIMIT, "the status page was slow")
    check(max(sampler.rss) - idle < FLOOD_GROWTH_MIB * 1024, "the attack grew the program by %d MiB"
          % ((max(sampler.rss) - idle) // 1024))
    prog.finish()


VARIANTS = {
    "strangers-flood": strangers_flood,
    "strangers-hold": strangers_hold,
    "frames-memory": frames_memory,
    "budget-shares": budget_shares,
    "device-login-size": device_login_size,
    "sessions": sessions,
    "logins": logins,
    "http-logins": http_logins,
    "device-logins": device_logins,
    "memory": memory,
    "streams-memory": streams_memory,
    "descriptors": descriptors,
    "rtmp": rtmp,
    "attachment": attachment,
    "partial": partial,
}


def body():
    program, work, variant = sys.argv[1], sys.argv[2], sys.argv[3]
    VARIANTS[variant](program, work)


if __name__ == "__main__":
    main(body)
