#!/usr/bin/env python3
"""A monitor of the relay server over datagrams: XML messages travel as message packets (binary
packet type 18) to the server's UDP port, on loopback only. Standard library only; every wait is
bounded.

Message packet: "QVX", type 18, version 2, then little-endian flags u32, packet number u32,
acknowledged number u32, payload length u16, payload (one fragment of the zlib-deflated message).
Flags: 0x1 open session, 0x2 end session, 0x4 serial (to acknowledge), 0x8 the acknowledged number
is valid, 0x10 reset, 0x20 more fragments follow. One fragment is in flight at a time. Messages the
server may lose come once in a type-13 packet: payload length u16, the deflated message.

  datagram_peer.py [--loss SEED] PORT STEP...
      the steps of tests/tools/monitor_peer.py (login, ping, send-text, expect-text, ...) on one
      datagram conversation; with --loss every datagram in either direction is dropped, duplicated or
      held back behind the next one with about 5 % chance each, from a seeded generator.
  datagram_peer.py TCP_PORT relay-device UDP_PORT DEVICE_ID COUNT MONITORS HANDSHAKE_DIR
      the relay role of tests/tools/binary_peer.py with its device on a datagram conversation: the
      device's XML goes as message packets, its media packets as single datagrams; the monitors read
      binary frames on TCP. Prints binary_peer's lines (device and monitor counts and SHA-256).
  datagram_peer.py [--loss SEED] PORT relay-texts COUNT USER_A PASS_A USER_B PASS_B
      two datagram monitors log in; A sends COUNT numbered "Monitor Text Message"s to B; prints
      "texts N ordered" when B got exactly texts 1..COUNT in order, else what it got.
"""
import collections
import hashlib
import os
import random
import re
import socket
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import monitor_peer  # noqa: E402

TIMEOUT = 20.0
FRAGMENT = 1000
RESEND_S = 0.05
F_OPEN, F_END, F_SERIAL, F_ACK, F_RESET, F_MORE = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20


def header(packet_type):
    return b"QVX" + struct.pack("<BB", packet_type, 2)


def context_packet(flags, number, ack, payload=b""):
    return header(18) + struct.pack("<IIIH", flags, number, ack, len(payload)) + payload


def token_packet(packet_type, token):
    return header(packet_type) + struct.pack("<II", token, 0)


def parse(data):
    """(type, fields) of a packet this peer reads; None for anything else."""
    if len(data) < 5 or data[:3] != b"QVX" or data[4] != 2:
        return None
    kind = data[3]
    if kind == 18 and len(data) >= 19:
        flags, number, ack, length = struct.unpack_from("<IIIH", data, 5)
        return kind, (flags, number, ack, data[19:19 + length])
    if kind == 13 and len(data) >= 7:
        (length,) = struct.unpack_from("<H", data, 5)
        return kind, (data[7:7 + length],)
    if kind in (25, 26) and len(data) >= 13:
        return kind, struct.unpack_from("<I", data, 5)
    return kind, ()


class LossyLink:
    """A UDP socket whose datagrams (both ways) are dropped, duplicated or reordered when seeded; sent
    from a new port of `source` when that names a local address."""

    def __init__(self, host, port, seed, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.random = random.Random(seed) if seed is not None else None
        self.held_out = None
        self.held_in = None
        self.inbox = []

    def _fate(self):
        if self.random is None:
            return "pass"
        p = self.random.random()
        return "drop" if p < 0.05 else "twice" if p < 0.10 else "hold" if p < 0.15 else "pass"

    def send(self, data):
        fate = self._fate()
        if fate == "drop":
            return
        if fate == "hold" and self.held_out is None:
            self.held_out = data
            return
        self.sock.send(data)
        if fate == "twice":
            self.sock.send(data)
        if self.held_out is not None:
            held, self.held_out = self.held_out, None
            self.sock.send(held)

    def receive(self, timeout):
        """The next datagram that survives the link, or None when none came within `timeout`."""
        if self.inbox:
            return self.inbox.pop(0)
        self.sock.settimeout(max(timeout, 0.001))
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, BlockingIOError):
            if self.held_in is not None:
                held, self.held_in = self.held_in, None
                return held
            return None
        except ConnectionRefusedError:
            return None
        fate = self._fate()
        if fate == "drop":
            return None
        if fate == "hold" and self.held_in is None:
            self.held_in = data
            return None
        if fate == "twice":
            self.inbox.append(data)
        if self.held_in is not None:
            self.inbox.append(self.held_in)
            self.held_in = None
        return data


class DatagramConversation(monitor_peer.Conversation):
    """monitor_peer's conversation over message packets."""

    def __init__(self, host, port, seed=None, source=None):
        self.link = LossyLink(host, port, seed, source)
        self.sock = self.link.sock
        self.documents = []
        self.closed = False
        self.last_number = 0
        self.queue = []            # deflated messages waiting, head first
        self.inflight = None       # [number, offset, length, sent_at]
        self.opened = False
        self.last_serial = None
        self.ack_owed = False
        self.collected = b""
        self.data = b""
        self.resends = 0
        self.received = collections.deque(maxlen=20)  # the last documents, for a failure's report

    # --- sending ---
    def send(self, data):
        self.queue.append([zlib.compress(data), 0])
        self._send_fragment()

    def _send_fragment(self, again=False):
        if not self.queue:
            return
        message = self.queue[0]
        if self.inflight is None:
            length = min(FRAGMENT, len(message[0]) - message[1])
            self.last_number += 1
            self.inflight = [self.last_number, message[1], length, 0.0]
        number, offset, length, _ = self.inflight
        flags = F_SERIAL
        if not self.opened:
            flags |= F_OPEN  # every copy of the first fragment opens the session
        if offset + length < len(message[0]):
            flags |= F_MORE
        if self.ack_owed:
            flags |= F_ACK
            self.ack_owed = False
        self.link.send(context_packet(flags, number, self.last_serial or 0,
                                      message[0][offset:offset + length]))
        self.inflight[3] = time.monotonic()
        if again:
            self.resends += 1

    def _send_ack(self):
        self.last_number += 1
        self.link.send(context_packet(F_ACK, self.last_number, self.last_serial or 0))
        self.ack_owed = False

    # --- receiving ---
    def _deliver(self, document):
        self.documents.append(document)
        self.received.append(document)

    def _handle(self, data):
        parsed = parse(data)
        if parsed is None:
            return
        kind, fields = parsed
        if kind == 25:  # ping: answered with the same token
            self.link.send(token_packet(26, fields[0]))
            return
        if kind == 13:  # a message sent once (no serial, no acknowledgement)
            try:
                self._deliver(zlib.decompress(fields[0]).decode("utf-8", "replace"))
            except zlib.error:
                pass
            return
        if kind != 18:
            return
        flags, number, ack, payload = fields
        if flags & (F_END | F_RESET):
            self.closed = True
            return
        process = True
        if flags & F_SERIAL:
            distance = (number - self.last_serial) & 0xFFFFFFFF if self.last_serial is not None else 1
            if distance == 0 or distance >= 0x80000000:
                process = False  # not newer: a copy
            else:
                self.last_serial = number
            self.ack_owed = True
        if flags & F_ACK and self.inflight is not None and ack == self.inflight[0]:
            self.opened = True
            message = self.queue[0]
            message[1] += self.inflight[2]
            self.inflight = None
            if message[1] >= len(message[0]):
                self.queue.pop(0)
            self._send_fragment()
        if process and payload:
            self.collected += payload
            if not flags & F_MORE:
                text, self.collected = self.collected, b""
                self._deliver(zlib.decompress(text).decode("utf-8", "replace"))
        if self.ack_owed:
            self._send_ack()

    def pump(self, timeout):
        """Reads and answers what arrives within `timeout` (at least one read); resends when due."""
        deadline = time.monotonic() + timeout
        while True:
            data = self.link.receive(min(RESEND_S, max(deadline - time.monotonic(), 0)))
            if data is not None:
                self._handle(data)
            if self.inflight is not None and time.monotonic() - self.inflight[3] > RESEND_S:
                self._send_fragment(again=True)
            if data is None or time.monotonic() >= deadline:
                return

    def next_document(self, deadline):
        while not self.documents:
            if self.closed:
                return ""
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self.pump(min(remaining, RESEND_S))
        return self.documents.pop(0)

    def flush(self, deadline):
        """Pumps until everything queued was acknowledged; False when the deadline passed."""
        while self.queue:
            if time.monotonic() >= deadline or self.closed:
                return False
            self.pump(RESEND_S)
        return True

    def close(self):
        self.last_number += 1
        self.link.send(context_packet(F_END, self.last_number, self.last_serial or 0))
        self.sock.close()


def login(conversation, user, password):
    conversation.send(monitor_peer.identification(user, password))
    conversation.send(monitor_peer.PING)
    started = time.monotonic()
    pong, before = conversation.until(monitor_peer.is_pong)
    ids = [re.search(r"<qvx:MonitorID>(\d+)</qvx:MonitorID>", d) for d in before if "Set Monitor ID" in d]
    ids = [m.group(1) for m in ids if m]
    # What a refused login saw, for the failure's report.
    conversation.login_report = "pong %s after %.1f s, %d resends, unacknowledged %d, documents %s" % (
        "came" if pong else "missing", time.monotonic() - started, conversation.resends,
        len(conversation.queue), [d[:120] for d in before])
    return ids[-1] if pong and ids else None


def relay_texts(port, seed, count, user_a, pass_a, user_b, pass_b):
    a = DatagramConversation("127.0.0.1", port, seed)
    b = DatagramConversation("127.0.0.1", port, None if seed is None else seed + 1)
    if login(a, user_a, pass_a) is None:
        print("login A refused:", a.login_report)
        return 2
    id_b = login(b, user_b, pass_b)
    if id_b is None:
        print("login B refused:", b.login_report)
        return 2
    got = []
    sent = 0
    deadline = time.monotonic() + 60.0
    while len(got) < count and time.monotonic() < deadline:
        # At most a few texts on their way at once, so the server's queue towards B never fills.
        while sent < count and sent - len(got) < 8 and len(a.queue) < 4:
            sent += 1
            a.send(monitor_peer.monitor_text(int(id_b), "m%d" % sent))
        a.pump(0.002)
        b.pump(0.002)
        while b.documents:
            document = b.documents.pop(0)
            match = re.search(r'qvx:Text="([^"]*)"', document)
            if "Monitor Text Message" in document and match:
                got.append(match.group(1))
    # Copies that come late would show here.
    end = time.monotonic() + 0.3
    while time.monotonic() < end:
        b.pump(0.01)
        a.pump(0.001)
        for document in b.documents:
            match = re.search(r'qvx:Text="([^"]*)"', document)
            if "Monitor Text Message" in document and match:
                got.append(match.group(1))
        b.documents = []
    expected = ["m%d" % (i + 1) for i in range(count)]
    if got == expected:
        print("texts %d ordered" % len(got))
    else:
        print("texts %d unexpected %s" % (len(got), " ".join(got[:40])))
        # What each side last saw, to explain the failure in the test's log.
        print("sent %d; monitor B is %s; closed A %s B %s; A waiting %d, in flight %s; B's last serial %s"
              % (sent, id_b, a.closed, b.closed, len(a.queue), a.inflight, b.last_serial), file=sys.stderr)
        for document in b.received:
            print("B saw: %s" % document[:300], file=sys.stderr)
    print("resends %d" % (a.resends + b.resends), file=sys.stderr)
    a.close()
    b.close()
    return 0


class DatagramDevice(DatagramConversation):
    """binary_peer's device over datagrams: XML bodies as messages (each waited for), packets raw."""

    def send(self, body):
        if body.startswith(b"QVX"):
            self.link.send(body)
            self.pump(0)
            return
        DatagramConversation.send(self, body)
        self.flush(time.monotonic() + TIMEOUT)


def relay_device(tcp_port, argv):
    import binary_peer
    udp_port = int(argv[0])
    tcp_peer = binary_peer.FramePeer
    # Media datagrams the server has not read yet wait in its socket buffer: keep fewer ahead.
    binary_peer.AHEAD = 40

    class LazyPeer:
        """A frame peer for monitors, a datagram device for the device (told by its first body)."""

        def __init__(self, port, rcvbuf=None):
            self.rcvbuf = rcvbuf
            self.peer = None

        def send(self, body):
            if self.peer is None:
                if b"CaptureDeviceConfig" in body:
                    self.peer = DatagramDevice("127.0.0.1", udp_port)
                    self.name = "device"
                else:
                    self.peer = tcp_peer(tcp_port, self.rcvbuf)
                    self.name = "monitor%d" % (len(peers) + 1)
                peers.append(self)
            if self.name == "device":
                record(self.name, body)
            self.peer.send(body)

        def next_body(self, deadline):
            body = self.peer.next_body(deadline)
            if body is not None:
                record(self.name, body)
            return body

        def __getattr__(self, name):
            return getattr(self.peer, name)

    # Datagrams of one sender may be handled by two of the server's polling threads at once, so media
    # may overtake each other: besides binary_peer's arrival-order hashes, each side's media packets
    # are hashed sorted ("sorted WHO TYPE COUNT SHA256").
    peers = []
    media = {}

    def record(name, body):
        if body.startswith(b"QVX") and len(body) > 3 and body[3] in (1, 2):
            media.setdefault((name, "video" if body[3] == 1 else "audio"), []).append(bytes(body))

    binary_peer.FramePeer = LazyPeer
    code = binary_peer.run_relay([str(tcp_port)] + argv[1:])
    for (name, kind), bodies in sorted(media.items()):
        digest = hashlib.sha256(b"".join(sorted(bodies))).hexdigest()
        print("sorted %s %s %d %s" % (name, kind, len(bodies), digest))
    return code


def main(argv):
    seed = None
    if argv and argv[0] == "--loss":
        seed = int(argv[1])
        argv = argv[2:]
    port = int(argv[0])
    steps = argv[1:]
    if steps and steps[0] == "relay-device":
        return relay_device(port, steps[1:])
    if steps and steps[0] == "relay-texts":
        return relay_texts(port, seed, int(steps[1]), *steps[2:6])
    conversation = DatagramConversation("127.0.0.1", port, seed)
    code = monitor_peer.run_steps(conversation, steps)
    conversation.flush(time.monotonic() + 5.0)
    conversation.close()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
