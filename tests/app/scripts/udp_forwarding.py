"""UDP port forwarding through the running program: the configuration device forwards a UDP echo service
(--forward HOST:PORT/udp, rule 0) and a TCP address (rule 1). A monitor logged in over binary frames sends
datagrams to the device as binary packets of type 65; the device's UDP agent sends each to the echo
service, and every answer comes back as a type-66 packet routed to this monitor. Checked: every datagram
of two tunnels (two session ids) comes back once, byte for byte, to its own tunnel; a packet for the TCP
rule goes nowhere; an idle tunnel's agent closes its socket once after its idle time, and the next
datagram opens a new one.

Usage: udp_forwarding.py PROGRAM WORKDIR (run inside a network namespace of its own)."""
import hashlib
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from binary_peer import FramePeer, text_of, xml  # noqa: E402
from programtest import Failure, OutputReader, check, main, program_env, stop, tcp_listening, wait_until  # noqa: E402

ACCESS = """<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>
  <User Name='anna' Password='annapw' Level='8'/>
</Access>
"""
RECEIVED = []  # (sender, datagram) of every datagram the echo service got
IDLE_LIMIT = 75.0  # seconds an idle agent may take to go (60 ticks of 1 s, and some slack)


def forwarded(device, rule, session, payload, chain=(0,)):
    """A type-65 packet: monitor list, device id, rule (u16), session (u32), payload length, payload."""
    return (b"QVX" + struct.pack("<BBI", 65, 2, len(chain)) + b"".join(struct.pack("<I", m) for m in chain) +
            struct.pack("<IHII", device, rule, session, len(payload)) + payload)


def parse_answer(body):
    """(list, device, rule, session, payload) of a type-66 packet, or None."""
    if len(body) < 9 or not body.startswith(b"QVX") or body[3] != 66:
        return None
    count = struct.unpack_from("<I", body, 5)[0]
    at = 9 + 4 * count
    if count > 50 or len(body) < at + 14:
        return None
    chain = list(struct.unpack_from("<%dI" % count, body, 9))
    device, rule, session, length = struct.unpack_from("<IHII", body, at)
    payload = body[at + 14:at + 14 + length]
    return chain, device, rule, session, payload


class Monitor:
    def __init__(self):
        self.peer = FramePeer(12654)
        self.answers = []
        self.texts = []

    def login(self):
        self.peer.send(xml("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                           "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>"))
        self.round_trip()

    def round_trip(self, timeout=20.0):
        """Sends a Test Message and collects everything until its answer (the server keeps order)."""
        self.peer.send(xml('<qvx:MaintenanceMessage qvx:Type="Test Message"/>'))
        deadline = time.monotonic() + timeout
        while True:
            body = self.peer.next_body(deadline)
            check(body is not None, "no answer to the Test Message")
            answer = parse_answer(body)
            if answer is not None:
                self.answers.append(answer)
                continue
            if b"Test Message Received" in text_of(body):
                return

    def wait_answers(self, count, timeout=20.0):
        deadline = time.monotonic() + timeout
        while len(self.answers) < count:
            body = self.peer.next_body(deadline)
            check(body is not None, "%d of %d answers came (the echo service got %d datagrams)"
                  % (len(self.answers), count, len(RECEIVED)))
            answer = parse_answer(body)
            if answer is not None:
                self.answers.append(answer)


def udp_sockets():
    """Local ports of the UDP sockets in this namespace."""
    out = subprocess.run(["ss", "-uanH"], capture_output=True, text=True, timeout=10).stdout
    return sorted(int(m.group(1)) for m in re.finditer(r"\S+:(\d+)\s+\S+\s*$", out, re.M))


def body():
    program, work = sys.argv[1], sys.argv[2]
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)

    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("127.0.0.1", 0))
    echo_port = echo.getsockname()[1]
    received = RECEIVED

    def serve():
        while True:
            try:
                data, peer = echo.recvfrom(65536)
            except OSError:
                return
            received.append((peer, data))
            echo.sendto(b"echo:" + data, peer)

    threading.Thread(target=serve, daemon=True).start()

    arguments = [program, "--view", "headless", "--data-root", os.path.join(work, "data"),
                 "--access-file", access,
                 "--forward", "127.0.0.1:%d/udp" % echo_port,
                 "--forward", "127.0.0.1:1/tcp"]
    process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
    out = OutputReader(process.stdout.fileno())
    try:
        end = out.wait_for("Device ID: ")
        device = int(re.match(r"\d+", out.text[end:end + 12] or "0").group(0))
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        before = udp_sockets()

        monitor = Monitor()
        monitor.login()
        # Two tunnels of rule 0 (sessions 1 and 2), interleaved, sizes 1 to 8000 bytes.
        sent = {1: hashlib.sha256(), 2: hashlib.sha256()}
        count = 200
        for n in range(count):
            session = 1 + n % 2
            size = 1 + (n * 7919) % 8000
            payload = bytes([session]) + os.urandom(size - 1) if size > 1 else bytes([session])
            sent[session].update(b"echo:" + payload)
            monitor.peer.send(forwarded(device, 0, session, payload))
            if n % 10 == 9:  # a window of ten datagrams: nothing is lost to a full socket buffer
                monitor.wait_answers(n + 1)
        monitor.wait_answers(count)
        got = {1: hashlib.sha256(), 2: hashlib.sha256()}
        for chain, answer_device, rule, session, payload in monitor.answers:
            check(chain == [0], "an answer carried the list %r" % chain)
            check(answer_device == device and rule == 0, "an answer came for device %d rule %d" % (answer_device, rule))
            check(payload[5:6] == bytes([session]), "a datagram of one tunnel came back on the other")
            got[session].update(payload)
        for session in (1, 2):
            check(got[session].digest() == sent[session].digest(), "tunnel %d did not echo every datagram in order" % session)
        check(len(received) == count, "the echo service got %d datagrams, not %d" % (len(received), count))
        senders = sorted({peer[1] for peer, _ in received})
        check(len(senders) == 2, "two tunnels did not use two agents: %r" % senders)
        print("udp %d datagrams echoed through two tunnels" % count, flush=True)

        # A datagram for the TCP rule goes nowhere.
        monitor.peer.send(forwarded(device, 1, 3, b"not for tcp"))
        monitor.round_trip()
        check(len(monitor.answers) == count and len(received) == count, "the TCP rule forwarded a datagram")

        # Idle tunnels: each agent closes its socket once; a new datagram opens a tunnel again.
        wait_until(lambda: all(p in udp_sockets() for p in senders), 5, "the agents' sockets")
        # The monitor's conversation is kept alive meanwhile (its own timeout is as long as the agents').
        last_keepalive = [time.monotonic()]

        def agents_gone():
            if time.monotonic() - last_keepalive[0] > 5:
                monitor.round_trip()
                last_keepalive[0] = time.monotonic()
            return not any(p in udp_sockets() for p in senders)

        wait_until(agents_gone, IDLE_LIMIT, "the idle agents to close", interval=0.5)
        check(udp_sockets() == before, "sockets left after the agents closed: %r against %r" % (udp_sockets(), before))
        timeout_log = "UDP agent forwarding rule timeout"
        wait_until(lambda: out.pump(0.1) or out.text.count(timeout_log) >= 2, 10, "the agents' timeout records")
        out.pump(0.5)
        check(out.text.count(timeout_log) == 2, "%d timeout records for two agents" % out.text.count(timeout_log))
        monitor.peer.send(forwarded(device, 0, 1, b"\x01again"))
        monitor.wait_answers(count + 1)
        check(monitor.answers[-1][4] == b"echo:\x01again", "the reopened tunnel answered %r" % (monitor.answers[-1][4],))
        print("idle agents closed once; a new datagram reopened the tunnel", flush=True)
        monitor.peer.close()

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


if __name__ == "__main__":
    main(body)
