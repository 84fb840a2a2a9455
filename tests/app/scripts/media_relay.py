"""Media of a device reaches every monitor that asked for it, through the running program's packet relay.

The program runs headless with an access file. A device logs in (configuration and a status with an
enabled video and audio channel 0); three reading monitors and one that never reads log in over binary
frames and each send "Start Streaming" for video 0 and audio 0. The server passes the first start of
each channel to the device and answers the others itself (the device gets "Refresh Encoder" instead).
The device then sends COUNTS[variant] media packets (video key frames every 30 packets, delta frames,
audio every third packet, payloads of 1 to 1300 bytes), never more than AHEAD[variant] packets ahead of
the slowest reading monitor. Checked: each reading monitor gets every packet of each channel once, in
index order, byte for byte (SHA-256 over the packets equal to the device's); the monitor that does not
read loses media (logged) without stalling the others; the program's resident memory stays bounded
while it is stuck (over TCP the media sent is more than twice the bound); when the monitors leave, the
server tells the device to stop both channels, and every pool packet is back.

Variants (third argument):
  tcp       the device on a binary-frame conversation.
  datagram  the device on a datagram conversation to UDP 12655 (XML as message packets, media packets as
            single datagrams); it resends what the server asks for again (type-41 requests).
  lossy     as datagram, through tests/server/scripts/lossy_udp_relay.py, which drops and reorders
            datagrams both ways (seeded): the media arrives complete only through the server's resend
            requests and the device's resends.
  stream    the device on a numbered packet stream to UDP 12655 (binary frames in acknowledged data
            packets that are sent again until acknowledged).
  stream-lossy  as stream, through the lossy relay.
  stuck     the device on a binary-frame conversation streams at a steady pace until the program logs
            that it disconnects the monitor that does not read (it refuses media for longer than the
            stuck limit, 10 s), then some more: the stuck monitor's conversation is closed by the
            program, and the reading monitors get every packet of both channels meanwhile.
  second-route  the device on two binary-frame conversations (its configuration sent on both); three
            reading monitors watch both channels; after half the packets the default (first)
            conversation closes: the server asks for the channels again on the second one, the device
            goes on there, and the monitors get every packet before and after, byte for byte.
  departed  started with --departed-packets-hold 3: a device streams 300 packets to a monitor and
            leaves; the packets kept for resending stay while it may return, and go back to the pool
            after the hold (logged), while the monitor still watches its streams.
  datagram-monitors  the device on a binary-frame conversation; the monitors are on datagram
            conversations to UDP 12655 (XML as message packets) and ask for the channels with "Start
            Streaming" there; they get every packet, in order and byte for byte, as datagrams.
  small-pool  as datagram-monitors with the smallest packet pool (64): the packets the streams keep
            for resending fill it, and the datagrams for the monitors are made of packets taken back
            from them (logged "Using saved packet") while the streams deliver; nothing is lost.
  guest-store  a device on a binary-frame conversation streams video to an HTTP-FLV player: the
            stream keeps only the few packets ordering needs (no player over TCP asks for a packet
            again), so few pool packets stay in use; a monitor that joins may ask for what it missed,
            and the stream keeps three seconds of packets while it watches; after it leaves, few again.

Usage: media_relay.py PROGRAM WORKDIR VARIANT (run inside a fresh network namespace)."""
import hashlib
import os
import random
import re
import socket
import struct
import subprocess
import sys
import threading
import time

from programtest import Drain, Failure, check, main, program_env, run, stop, tcp_listening, udp_bound, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "scripts"))
import binary_peer  # noqa: E402
import datagram_peer  # noqa: E402
import monitor_peer  # noqa: E402

TCP_PORT = 12654
UDP_PORT = 12655
DEVICE = 3001
MONITORS = 3
TIMEOUT = 60.0
MEMORY_BOUND_KB = 16 * 1024  # growth of the resident set allowed while a monitor is stuck
COUNTS = {"tcp": 60000, "datagram": 3000, "lossy": 3000, "stream": 6000, "stream-lossy": 6000}
AHEAD = {"tcp": 200, "datagram": 40, "lossy": 24, "stream": 200, "stream-lossy": 200}

ACCESS = ("<Access DefaultLevel='3' AcceptUnknownUsers='false'>"
          "<User Name='user1' Password='secret' Level='6'/>"
          "<User Name='user2' Password='secret' Level='6'/>"
          "<User Name='user3' Password='secret' Level='6'/>"
          "<User Name='stuck' Password='secret' Level='6'/>"
          "<Device ID='%d' Password='secret'/></Access>" % DEVICE)

CONFIG = binary_peer.xml(
    '<qvx:CaptureDeviceConfig qvx:DeviceModel="media_relay" qvx:SoftwareVersion="1.0" qvx:DeviceID="%d" '
    'qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/></qvx:CaptureDeviceConfig>' % DEVICE)
STATUS = binary_peer.xml(
    '<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Relay device</qvx:Name>'
    '<qvx:VideoChannels><qvx:VideoChannel><qvx:Name>Camera</qvx:Name><qvx:Enable>true</qvx:Enable>'
    '<qvx:ImageSize qvx:Width="320" qvx:Height="240"/><qvx:Bitrate>400000</qvx:Bitrate>'
    '<qvx:FrameRate>25</qvx:FrameRate><qvx:CompressionAlgorithm>H264</qvx:CompressionAlgorithm>'
    '</qvx:VideoChannel></qvx:VideoChannels>'
    '<qvx:AudioChannels><qvx:AudioChannel><qvx:Name>Microphone</qvx:Name><qvx:Enable>true</qvx:Enable>'
    '<qvx:Bitrate>64000</qvx:Bitrate><qvx:SampleRate>44100</qvx:SampleRate>'
    '<qvx:NumberOfChannels>1</qvx:NumberOfChannels>'
    '<qvx:CompressionAlgorithm>AAC</qvx:CompressionAlgorithm></qvx:AudioChannel></qvx:AudioChannels>'
    '</qvx:CaptureDeviceStatus>' % DEVICE)
KINDS = {1: "video", 2: "audio"}


def stream_command(kind, media):
    return binary_peer.xml('<qvx:CaptureDeviceCommand qvx:Type="%s" qvx:DeviceID="%d"><qvx:MediaType>%s'
                           '</qvx:MediaType><qvx:Index>0</qvx:Index></qvx:CaptureDeviceCommand>'
                           % (kind, DEVICE, media))


def commands_in(text):
    """(type, media type) of every device command in a message text."""
    found = []
    for element in re.findall(r"<qvx:CaptureDeviceCommand\b.*?(?:/>|</qvx:CaptureDeviceCommand>)", text, re.S):
        kind = re.search(r'qvx:Type="([^"]*)"', element)
        media = re.search(r"<qvx:MediaType>([^<]*)<", element)
        found.append((kind.group(1) if kind else "?", media.group(1) if media else "?"))
    return found


class Memory:
    """Samples the program's resident set every 50 ms while `stuck` is set."""

    def __init__(self, pid):
        self.path = "/proc/%d/status" % pid
        self.samples = []
        self.active = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def rss(self):
        try:
            with open(self.path) as f:
                return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
        except (OSError, AttributeError):
            return None

    def _run(self):
        while not self.stop.wait(0.05):
            if self.active.is_set():
                value = self.rss()
                if value is not None:
                    self.samples.append(value)


class TcpDevice:
    """The device on a binary-frame conversation; a thread reads what the server sends it."""

    def __init__(self):
        self.peer = binary_peer.FramePeer(TCP_PORT)
        self.lock = threading.Lock()
        self.commands = []
        self.texts = []
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.closed:
            try:
                body = self.peer.next_body(time.monotonic() + 0.2)
            except (OSError, ValueError):
                return
            if body is None or body.startswith(b"QVX"):
                continue
            text = binary_peer.text_of(body).decode("utf-8", "replace")
            with self.lock:
                self.texts.append(text)
                self.commands.extend(commands_in(text))

    def send_xml(self, body):
        self.peer.send(body)

    def send_packet(self, packet):
        self.peer.send(packet)

    def poll(self, seconds):
        time.sleep(seconds)

    def pong(self):
        return self.pongs() > 0

    def pongs(self):
        with self.lock:
            return sum(1 for t in self.texts if monitor_peer.is_pong(t))

    def seen(self):
        with self.lock:
            return list(self.commands)

    def close(self):
        self.closed = True
        self.thread.join(5)
        self.peer.close()


class DatagramDevice(datagram_peer.DatagramConversation):
    """The device on a datagram conversation: XML as message packets (each waited for), media packets as
    single datagrams; it resends the packets a type-41 request names. Used from one thread."""

    def __init__(self, port, sent):
        datagram_peer.DatagramConversation.__init__(self, "127.0.0.1", port)
        self.sent = sent  # (media type, index) -> packet bytes
        self.requests = 0
        self.resent = 0
        self.commands = []

    def _handle(self, data):
        if len(data) >= 19 and data[:3] == b"QVX" and data[3] == 41:
            device, channel, media, first, count = struct.unpack_from("<IbbII", data, 5)
            self.requests += 1
            for index in range(first, first + min(count, 1000)):
                packet = self.sent.get((media, index))
                if packet is not None and device == DEVICE and channel == 0:
                    self.link.send(packet)
                    self.resent += 1
            return
        datagram_peer.DatagramConversation._handle(self, data)
        while self.documents:
            text = self.documents.pop(0)
            self.commands.extend(commands_in(text))
            if monitor_peer.is_pong(text):
                self.ponged = True

    def send_xml(self, body):
        self.send(body)
        self.flush(time.monotonic() + TIMEOUT)

    def send_packet(self, packet):
        self.link.send(packet)
        self.pump(0)

    def poll(self, seconds):
        self.pump(seconds)

    def pong(self):
        return getattr(self, "ponged", False)

    def seen(self):
        return list(self.commands)


class StreamDevice:
    """The device on a numbered packet stream over datagrams (the transport the server offers on its UDP
    port besides message packets): the same binary frames as on TCP, cut into data packets (type 44,
    at most 1100 bytes each) that the peer acknowledges (45, or several at once in 53); a data packet
    not acknowledged in time goes again. A client start (47) opens the session, the server start (48)
    answers it (within `timeout` seconds), an end (49) closes it. Sent from a new port of `source` (a
    local address) when given. Used from one thread."""

    FRAME = 1100
    RESEND_S = 0.05
    IN_FLIGHT = 64

    def __init__(self, port, source=None, timeout=TIMEOUT):
        self.link = datagram_peer.LossyLink("127.0.0.1", port, None, source)
        self.session = random.randint(1, 255)
        self.started = False
        self.next_number = 0
        self.queue = []          # payloads not sent yet
        self.unacked = {}        # number -> [datagram, last sent]
        self.next_expected = 0
        self.received = {}       # number -> payload, ahead of the next expected one
        self.rx = bytearray()
        self.closed = False
        self.texts = []
        self.commands = []
        self.requests = 0
        self.resent = 0
        deadline = time.monotonic() + timeout
        while not self.started:
            check(time.monotonic() < deadline, "the server never started the packet stream")
            self.link.send(datagram_peer.header(47) + struct.pack("<BHH", self.session, 1024, self.FRAME))
            self.poll(0.25)

    def _handle(self, data):
        if len(data) < 6 or data[:3] != b"QVX" or data[4] != 2 or data[5] != self.session:
            return
        kind = data[3]
        if kind == 48:
            self.started = True
        elif kind == 45 and len(data) >= 10:
            self.unacked.pop(struct.unpack_from("<I", data, 6)[0], None)
        elif kind == 53 and len(data) >= 8:
            (count,) = struct.unpack_from("<H", data, 6)
            for number in struct.unpack_from("<%dI" % min(count, (len(data) - 8) // 4), data, 8):
                self.unacked.pop(number, None)
        elif kind == 44 and len(data) >= 12:
            number, length = struct.unpack_from("<IH", data, 6)
            self.link.send(datagram_peer.header(45) + struct.pack("<BI", self.session, number))
            if (number - self.next_expected) & 0xFFFFFFFF < 0x80000000:
                self.received.setdefault(number, data[12:12 + length])
            while self.next_expected in self.received:
                self.rx += self.received.pop(self.next_expected)
                self.next_expected = (self.next_expected + 1) & 0xFFFFFFFF
            self._read_frames()
        elif kind in (46, 49):
            self.closed = True

    def _read_frames(self):
        while True:
            start = self.rx.find(binary_peer.MARKER)
            if start < 0 or len(self.rx) < start + 8:
                return
            length = struct.unpack_from("<I", self.rx, start + 4)[0]
            if len(self.rx) < start + 8 + length:
                return
            body = bytes(self.rx[start + 8:start + 8 + length])
            del self.rx[:start + 8 + length]
            if not body.startswith(b"QVX"):
                text = binary_peer.text_of(body).decode("utf-8", "replace")
                self.texts.append(text)
                self.commands.extend(commands_in(text))

    def _send_due(self):
        now = time.monotonic()
        for entry in self.unacked.values():
            if now - entry[1] > self.RESEND_S:
                self.link.send(entry[0])
                entry[1] = now
        while self.queue and len(self.unacked) < self.IN_FLIGHT:
            payload = self.queue.pop(0)
            datagram = datagram_peer.header(44) + struct.pack("<BIH", self.session, self.next_number,
                                                              len(payload)) + payload
            self.unacked[self.next_number] = [datagram, now]
            self.next_number = (self.next_number + 1) & 0xFFFFFFFF
            self.link.send(datagram)

    def _send_bytes(self, data):
        for offset in range(0, len(data), self.FRAME):
            self.queue.append(data[offset:offset + self.FRAME])
        self._send_due()

    def poll(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            data = self.link.receive(min(0.01, max(deadline - time.monotonic(), 0)))
            if data is not None:
                self._handle(data)
            self._send_due()
            if data is None and time.monotonic() >= deadline:
                return

    def send_xml(self, body):
        self._send_bytes(binary_peer.frame(body))

    def send_packet(self, packet):
        self._send_bytes(binary_peer.frame(packet))
        # Bounded like a socket's send buffer: the device waits while the stream holds too much.
        deadline = time.monotonic() + TIMEOUT
        while len(self.queue) > self.IN_FLIGHT and time.monotonic() < deadline:
            self.poll(0.001)

    def pong(self):
        return any(monitor_peer.is_pong(t) for t in self.texts)

    def seen(self):
        return list(self.commands)

    def close(self):
        self.link.send(datagram_peer.header(49) + struct.pack("<B", self.session))
        self.link.sock.close()


class MediaTally:
    """The media packets a monitor receives, per channel: hashed in arrival order, counted, and their
    indexes checked to follow each other (the first few that do not are kept in `disorder`)."""

    def __init__(self):
        self.hashes = {}
        self.counts = {}
        self.next_index = {}
        self.disorder = []
        self.total = 0

    def tally(self, packet):
        """Notes one media packet: its type byte is a key of KINDS, its index (u32) at offset 13."""
        kind = KINDS[packet[3]]
        index = struct.unpack_from("<I", packet, 13)[0]
        expected = self.next_index.get(kind, 0)
        if index != expected and len(self.disorder) < 5:
            self.disorder.append("%s %d after %d" % (kind, index, expected - 1))
        self.next_index[kind] = index + 1
        self.hashes.setdefault(kind, hashlib.sha256()).update(packet)
        self.counts[kind] = self.counts.get(kind, 0) + 1

    def result(self, kind):
        """(packets, SHA-256 hex of them in arrival order) of channel `kind`."""
        return (self.counts.get(kind, 0), self.hashes[kind].hexdigest() if kind in self.hashes else "")


class Monitor(MediaTally):
    """A monitor on a binary-frame conversation. A reading one hashes the media packets of each channel
    in arrival order and checks that their indexes follow each other."""

    def __init__(self, user, rcvbuf=None):
        self.user = user
        MediaTally.__init__(self)
        self.peer = binary_peer.FramePeer(TCP_PORT, rcvbuf)
        self.progress = threading.Condition()

    def login(self):
        self.peer.send(monitor_peer.identification(self.user, "secret"))
        self.peer.send(monitor_peer.PING)
        self.wait_pong()

    def wait_pong(self):
        deadline = time.monotonic() + TIMEOUT
        while True:
            body = self.peer.next_body(deadline)
            check(body is not None, "%s: its ping was not answered" % self.user)
            if not body.startswith(b"QVX") and monitor_peer.is_pong(
                    binary_peer.text_of(body).decode("utf-8", "replace")):
                return

    def start(self):
        """Asks for both channels; returns once the server has handled the commands (its answer to the
        ping that follows them on the same conversation came)."""
        self.peer.send(stream_command("Start Streaming", "Video"))
        self.peer.send(stream_command("Start Streaming", "Audio"))
        self.peer.send(monitor_peer.PING)
        self.wait_pong()

    def read(self, count, stop):
        deadline = time.monotonic() + TIMEOUT * 2
        while self.total < count and not stop.is_set():
            try:
                body = self.peer.next_body(min(deadline, time.monotonic() + 0.5))
            except (OSError, ValueError):
                return
            if body is None:
                if time.monotonic() >= deadline:
                    return
                continue
            if not body.startswith(b"QVX") or len(body) < 13 or body[3] not in KINDS:
                continue
            self.tally(body)
            with self.progress:
                self.total += 1
                self.progress.notify_all()


def watching_monitors(peers):
    """MONITORS reading monitors ("user1".."userN") and one that never reads ("stuck", a 4 KB receive
    buffer), each logged in and watching both channels; their conversations are added to `peers`.
    Returns (readers, stuck)."""
    monitors = [Monitor("user%d" % (i + 1)) for i in range(MONITORS)]
    stuck = Monitor("stuck", rcvbuf=4096)
    peers.extend(m.peer for m in monitors + [stuck])
    for monitor in monitors + [stuck]:
        monitor.login()
        monitor.start()
    return monitors, stuck


def packet_for(n, indexes):
    packet_type = 2 if n % 3 == 2 else 1
    index = indexes[packet_type]
    indexes[packet_type] += 1
    flags = 0x01 if packet_type == 1 and index % 30 == 0 else 0
    size = 1 + (n * 7919) % 1300
    payload = bytes((n + k) & 0xFF for k in range(size))
    return packet_type, index, binary_peer.media_packet(packet_type, DEVICE, 0, index, flags,
                                                        1_000_000 + 40_000 * n, payload)


def pool_in_use():
    page = run(["curl", "-s", "-m", "5", "http://127.0.0.1:%d/debug/binarypacketspool" % TCP_PORT]).stdout
    counts = re.search(r"Used: (\d+); Available: (\d+)", page)
    return int(counts.group(1)) if counts else None


def scenario(program, work, variant):
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)
    # Freed memory is reused soon, so that the resident set shows what the program holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = program_env({"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"})
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data"),
                                "--access-file", access], stdout=subprocess.PIPE, stderr=sys.stderr, env=env)
    out = Drain(process.stdout)
    memory = Memory(process.pid)
    relay = None
    peers = []
    stop_readers = threading.Event()
    try:
        wait_until(lambda: out.has("Config: http://"), 30, "the program's start")
        wait_until(lambda: tcp_listening(TCP_PORT), 10, "TCP 12654 listening")
        wait_until(lambda: udp_bound(UDP_PORT), 10, "UDP 12655 bound")
        sent_packets = {}
        if variant == "tcp":
            device = TcpDevice()
        else:
            port = UDP_PORT
            if variant in ("lossy", "stream-lossy"):
                port_file, stop_file = os.path.join(work, "relay-port"), os.path.join(work, "relay-stop")
                relay = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "server", "scripts",
                                                                       "lossy_udp_relay.py"),
                                          str(UDP_PORT), "25", "4711", port_file, stop_file, "150"],
                                         stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
                wait_until(lambda: os.path.exists(port_file), 10, "the lossy relay's port")
                with open(port_file) as f:
                    port = int(f.read())
            if variant.startswith("stream"):
                device = StreamDevice(port)
            else:
                device = DatagramDevice(port, sent_packets)
        peers.append(device)
        # The device is known with its channels before any monitor asks for them: its ping is answered
        # after its configuration and status on the same conversation.
        device.send_xml(CONFIG)
        device.send_xml(STATUS)
        deadline = time.monotonic() + TIMEOUT
        while not device.pong():
            check(time.monotonic() < deadline, "the device's ping was not answered")
            device.send_xml(monitor_peer.PING)  # again after 2 s: an answer may be lost on the lossy link
            retry = time.monotonic() + 2.0
            while not device.pong() and time.monotonic() < retry:
                device.poll(0.01)

        session = {"datagram": "Traditional Packet Session Beginning",
                   "lossy": "Traditional Packet Session Beginning",
                   "stream": "Binary Packet Stream Session Beginning",
                   "stream-lossy": "Binary Packet Stream Session Beginning"}.get(variant)
        if session:
            wait_until(lambda: out.has(session), 10, "the program's log of the device's session")

        monitors, stuck = watching_monitors(peers)
        # One start per channel reaches the device; each further monitor's start is answered by the
        # server, which asks the device for a fresh key frame instead.
        expected = {("Start Streaming", "Video"): 1, ("Start Streaming", "Audio"): 1,
                    ("Refresh Encoder", "Video"): MONITORS, ("Refresh Encoder", "Audio"): MONITORS}

        def tally():
            seen = device.seen()
            return {key: seen.count(key) for key in expected}

        # Through the lossy link a command may be lost: only the monitors' answered pings count there.
        deadline = time.monotonic() + TIMEOUT
        while variant != "lossy" and tally() != expected:
            check(time.monotonic() < deadline, "device commands %r, expected %r" % (tally(), expected))
            device.poll(0.01)

        count = COUNTS[variant]
        readers = [threading.Thread(target=m.read, args=(count, stop_readers)) for m in monitors]
        for reader in readers:
            reader.start()
        memory.active.set()
        indexes = {1: 0, 2: 0}
        sent = {}
        sent_bytes = 0
        ahead = AHEAD[variant]
        deadline = time.monotonic() + TIMEOUT * 2

        def slowest():
            return min(m.total for m in monitors)

        def nudge():
            # A gap the server could not fill (its request or the resent packet was lost on the way)
            # shows again to the server when the packet after the gap comes once more: it then asks for
            # what is missing again. A lost newest packet has no packet after it: it goes again itself.
            for packet_type in KINDS:
                expected = min(m.next_index.get(KINDS[packet_type], 0) for m in monitors)
                if expected >= indexes[packet_type]:
                    continue
                packet = sent_packets.get((packet_type, expected + 1), sent_packets.get((packet_type, expected)))
                device.send_packet(packet)

        for n in range(count):
            quiet = time.monotonic()
            while n - slowest() >= ahead:
                check(time.monotonic() < deadline, "monitors stalled at %d of %d (%s)" % (
                    slowest(), count, ", ".join("%s %r" % (m.user, m.next_index) for m in monitors)))
                device.poll(0.002)
                if variant == "lossy" and time.monotonic() - quiet > 0.3:
                    nudge()
                    quiet = time.monotonic()
            packet_type, index, packet = packet_for(n, indexes)
            sent_packets[(packet_type, index)] = packet
            device.send_packet(packet)
            sent_bytes += len(packet)
            entry = sent.setdefault(KINDS[packet_type], [0, hashlib.sha256()])
            entry[0] += 1
            entry[1].update(packet)
        quiet = time.monotonic()
        while slowest() < count and time.monotonic() < deadline:
            device.poll(0.005)
            if variant in ("datagram", "lossy") and time.monotonic() - quiet > 0.3:
                nudge()
                quiet = time.monotonic()
        for reader in readers:
            reader.join(TIMEOUT)
        memory.active.clear()

        for monitor in monitors:
            check(not monitor.disorder, "%s got packets out of order: %s" % (monitor.user, monitor.disorder))
            for kind, (number, digest) in sent.items():
                check(monitor.result(kind) == (number, digest.hexdigest()),
                      "%s %s: got %r, the device sent %d" % (monitor.user, kind, monitor.result(kind)[0], number))
        check(stuck.total == 0, "the stuck monitor read")
        check(out.has("Dropping media for a monitor that cannot keep up"),
              "no log of the media dropped for the stuck monitor")
        samples = memory.samples
        check(len(samples) >= 2, "no memory samples")
        growth = max(samples) - samples[0]
        print("memory: %d samples, first %d kB, peak %d kB, growth %d kB; %d kB of media sent" % (
            len(samples), samples[0], max(samples), growth, sent_bytes // 1024))
        check(growth < MEMORY_BOUND_KB, "resident memory grew by %d kB while a monitor was stuck" % growth)
        check(variant != "tcp" or sent_bytes > 2 * MEMORY_BOUND_KB * 1024, "too little media to tell")
        print("stuck monitor disconnected: %s" % out.has("Disconnecting a monitor that takes no media"))
        if variant in ("datagram", "lossy"):
            print("resend requests %d, packets resent %d" % (device.requests, device.resent))
        if variant == "lossy":
            check(device.requests > 0 and device.resent > 0, "the lossy link needed no resend")

        # The monitors leave: the last one of each channel makes the server stop it at the device.
        for monitor in monitors + [stuck]:
            monitor.peer.close()
        deadline = time.monotonic() + TIMEOUT
        while variant != "lossy" and not all(device.seen().count(("Stop Streaming", media)) == 1
                                             for media in ("Video", "Audio")):
            check(time.monotonic() < deadline, "no Stop Streaming for both channels: %r" % device.seen())
            device.poll(0.01)
        # The device keeps reading meanwhile: on a packet stream the server holds what it sent until
        # the device acknowledges it.
        deadline = time.monotonic() + 30
        while pool_in_use() != 0:
            check(time.monotonic() < deadline, "not every pool packet came back: %s in use" % pool_in_use())
            device.poll(0.1)
        device.close()
        peers.remove(device)
        check(stop(process, timeout=15) == 0, "SIGTERM did not end the program with 0")
        process = None
    except Failure:
        print(out.tail(), file=sys.stderr)
        with open(os.path.join(work, "program.log"), "w") as f:
            f.write(out.text)
        raise
    finally:
        stop_readers.set()
        memory.stop.set()
        close_peers(peers)
        if relay is not None:
            with open(os.path.join(work, "relay-stop"), "w") as f:
                f.write("1")
            try:
                print(relay.communicate(timeout=10)[0].strip())
            except subprocess.TimeoutExpired:
                relay.kill()
                relay.wait()
        kill_program(process)


def close_peers(peers):
    """Closes every peer's conversation; one that is closed already is passed over."""
    for peer in peers:
        try:
            peer.close()
        except OSError:
            pass


def kill_program(process):
    """Kills the program and reaps it, unless it has been stopped already (None)."""
    if process is not None:
        process.kill()
        process.wait()


def start_program(program, work, extra=()):
    """Starts the program headless with the access file (and the `extra` arguments); returns (process,
    output drain)."""
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data"),
                                "--access-file", access] + list(extra), stdout=subprocess.PIPE,
                               stderr=sys.stderr, env=program_env())
    out = Drain(process.stdout)
    wait_until(lambda: out.has("Config: http://"), 30, "the program's start")
    wait_until(lambda: tcp_listening(TCP_PORT), 10, "TCP 12654 listening")
    wait_until(lambda: udp_bound(UDP_PORT), 10, "UDP 12655 bound")
    return process, out


def tcp_device_ready():
    """The device on a binary-frame conversation, known with its channels (its ping was answered after
    its configuration and status)."""
    device = TcpDevice()
    device.send_xml(CONFIG)
    device.send_xml(STATUS)
    device.send_xml(monitor_peer.PING)
    wait_until(device.pong, TIMEOUT, "the answer to the device's ping")
    return device


def check_media(monitors, sent):
    for monitor in monitors:
        check(not monitor.disorder, "%s got packets out of order: %s" % (monitor.user, monitor.disorder))
        for kind, (number, digest) in sent.items():
            check(monitor.result(kind) == (number, digest.hexdigest()),
                  "%s %s: got %r, the device sent %d" % (monitor.user, kind, monitor.result(kind)[0], number))


def finish(process, out, device, monitors_closing):
    """The monitors leave: the device is told to stop both channels, every pool packet comes back and
    the program ends with 0 on SIGTERM."""
    for close in monitors_closing:
        close()
    wait_until(lambda: all(device.seen().count(("Stop Streaming", media)) == 1 for media in ("Video", "Audio")),
               TIMEOUT, "Stop Streaming for both channels")
    wait_until(lambda: pool_in_use() == 0, 30, "every pool packet back")
    device.close()
    check(stop(process, timeout=15) == 0, "SIGTERM did not end the program with 0")


def closed_by_server(peer, timeout):
    """Reads what the server had sent a conversation until the server closes it: True; False when the
    conversation is still open after `timeout` seconds without data."""
    deadline = time.monotonic() + timeout
    sock = peer.sock
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, min(5.0, deadline - time.monotonic())))
        try:
            if not sock.recv(262144):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True  # reset by the server
    return False


def scenario_stuck(program, work):
    process, out = start_program(program, work)
    peers = []
    stop_readers = threading.Event()
    try:
        device = tcp_device_ready()
        peers.append(device)
        monitors, stuck = watching_monitors(peers)
        readers = [threading.Thread(target=m.read, args=(10 ** 9, stop_readers)) for m in monitors]
        for reader in readers:
            reader.start()
        indexes = {1: 0, 2: 0}
        sent = {}
        n = 0
        after = None
        deadline = time.monotonic() + 120

        def slowest():
            return min(m.total for m in monitors)

        # A steady stream (about a packet a millisecond) for as long as the stuck monitor is not let go,
        # and 500 packets more after that.
        while after is None or n < after + 500:
            check(time.monotonic() < deadline, "no disconnection of the stuck monitor in time (%d packets)" % n)
            while n - slowest() >= AHEAD["tcp"]:
                check(time.monotonic() < deadline, "monitors stalled at %d of %d" % (slowest(), n))
                time.sleep(0.002)
            packet_type, index, packet = packet_for(n, indexes)
            device.send_packet(packet)
            entry = sent.setdefault(KINDS[packet_type], [0, hashlib.sha256()])
            entry[0] += 1
            entry[1].update(packet)
            n += 1
            if after is None and out.has("Disconnecting a monitor that takes no media"):
                after = n
            time.sleep(0.001)
        wait_until(lambda: slowest() >= n, TIMEOUT, "the reading monitors' last packets")
        stop_readers.set()
        for reader in readers:
            reader.join(TIMEOUT)
        check_media(monitors, sent)
        check(stuck.total == 0, "the stuck monitor read")
        check(out.has("Dropping media for a monitor that cannot keep up"),
              "no log of the media dropped for the stuck monitor")
        check(closed_by_server(stuck.peer, 30), "the stuck monitor's conversation is still open")
        print("stuck monitor let go after %d of %d packets" % (after, n))
        finish(process, out, device, [m.peer.close for m in monitors + [stuck]])
        process = None
    except Failure:
        print(out.tail(), file=sys.stderr)
        raise
    finally:
        stop_readers.set()
        close_peers(peers)
        kill_program(process)


class DatagramMonitor(datagram_peer.DatagramConversation, MediaTally):
    """A monitor on a datagram conversation (XML as message packets). Media packets come as single
    datagrams: each channel's are hashed in arrival order and their indexes checked to follow each
    other. A thread of its own pumps the conversation."""

    def __init__(self, user):
        datagram_peer.DatagramConversation.__init__(self, "127.0.0.1", UDP_PORT)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        MediaTally.__init__(self)
        self.user = user

    def _handle(self, data):
        if len(data) >= 17 and data[:3] == b"QVX" and data[3] in KINDS:
            self.tally(data)
            self.total += 1
            return
        datagram_peer.DatagramConversation._handle(self, data)

    def login_and_start(self):
        check(datagram_peer.login(self, self.user, "secret") is not None, "%s: login refused" % self.user)
        self.send(stream_command("Start Streaming", "Video"))
        self.send(stream_command("Start Streaming", "Audio"))
        self.send(monitor_peer.PING)
        pong, _ = self.until(monitor_peer.is_pong)
        check(pong, "%s: the ping after its starts was not answered" % self.user)

    def run(self, stop):
        while not stop.is_set() and not self.closed:
            self.pump(0.02)


def scenario_datagram_monitors(program, work, small_pool=False):
    # With the smallest pool the packets the streams keep for resending fill it: every packet the
    # monitors' datagram conversations need is one of them, taken back while a stream delivers.
    process, out = start_program(program, work, ["--packet-pool-size", "64"] if small_pool else [])
    peers = []
    stop_pumps = threading.Event()
    pumps = []
    try:
        device = tcp_device_ready()
        peers.append(device)
        monitors = [DatagramMonitor("user%d" % (i + 1)) for i in range(MONITORS)]
        peers.extend(monitors)
        for monitor in monitors:
            monitor.login_and_start()
        expected = {("Start Streaming", "Video"): 1, ("Start Streaming", "Audio"): 1}
        wait_until(lambda: all(device.seen().count(key) == 1 for key in expected), TIMEOUT,
                   "one start of each channel at the device")
        pumps = [threading.Thread(target=m.run, args=(stop_pumps,)) for m in monitors]
        for pump in pumps:
            pump.start()
        count = COUNTS["datagram"]
        ahead = 8 if small_pool else AHEAD["datagram"]
        indexes = {1: 0, 2: 0}
        sent = {}
        deadline = time.monotonic() + TIMEOUT * 2
        for n in range(count):
            while n - min(m.total for m in monitors) >= ahead:
                check(time.monotonic() < deadline, "monitors stalled at %d of %d (%s)" % (
                    min(m.total for m in monitors), count,
                    ", ".join("%s %r" % (m.user, m.next_index) for m in monitors)))
                time.sleep(0.002)
            packet_type, index, packet = packet_for(n, indexes)
            device.send_packet(packet)
            entry = sent.setdefault(KINDS[packet_type], [0, hashlib.sha256()])
            entry[0] += 1
            entry[1].update(packet)
        wait_until(lambda: min(m.total for m in monitors) >= count, TIMEOUT, "the monitors' last packets")
        stop_pumps.set()
        for pump in pumps:
            pump.join(TIMEOUT)
        check_media(monitors, sent)
        print("datagram monitors got %d packets each" % count)
        if small_pool:
            check(out.has("Using saved packet"), "the small pool never took a kept packet back")
        finish(process, out, device, [m.close for m in monitors])
        peers = [device]
        process = None
    except Failure:
        print(out.tail(), file=sys.stderr)
        raise
    finally:
        stop_pumps.set()
        for pump in pumps:
            pump.join(TIMEOUT)
        close_peers(peers)
        kill_program(process)


def scenario_second_route(program, work):
    process, out = start_program(program, work)
    peers = []
    stop_readers = threading.Event()
    try:
        first = tcp_device_ready()
        peers.append(first)
        # The same device on a second conversation: its configuration there makes it a second route.
        second = TcpDevice()
        peers.append(second)
        second.send_xml(CONFIG)
        second.send_xml(monitor_peer.PING)
        wait_until(second.pong, TIMEOUT, "the answer to the second conversation's ping")
        monitors = [Monitor("user%d" % (i + 1)) for i in range(MONITORS)]
        peers.extend(m.peer for m in monitors)
        for monitor in monitors:
            monitor.login()
            monitor.start()
        wait_until(lambda: all(first.seen().count(("Start Streaming", media)) == 1 for media in ("Video", "Audio")),
                   TIMEOUT, "one start of each channel on the default conversation")
        count = 6000
        readers = [threading.Thread(target=m.read, args=(count, stop_readers)) for m in monitors]
        for reader in readers:
            reader.start()
        indexes = {1: 0, 2: 0}
        sent = {}
        deadline = time.monotonic() + TIMEOUT * 2

        def slowest():
            return min(m.total for m in monitors)

        def send(device, n):
            while n - slowest() >= AHEAD["tcp"]:
                check(time.monotonic() < deadline, "monitors stalled at %d of %d" % (slowest(), count))
                time.sleep(0.002)
            packet_type, index, packet = packet_for(n, indexes)
            device.send_packet(packet)
            entry = sent.setdefault(KINDS[packet_type], [0, hashlib.sha256()])
            entry[0] += 1
            entry[1].update(packet)

        half = count // 2
        for n in range(half):
            send(first, n)
        wait_until(lambda: slowest() >= half, TIMEOUT, "the monitors' packets before the switch")
        # The default conversation closes: the server asks for the watched channels again on the other.
        first.close()
        peers.remove(first)
        wait_until(lambda: second.seen().count(("Start Streaming Multiple Channels", "Video")) >= 1 and
                   second.seen().count(("Start Streaming Multiple Channels", "Audio")) >= 1, TIMEOUT,
                   "the watched channels asked for on the second conversation (%r)" % second.seen())
        check(not out.has("Capture Device Left"), "the device was taken as gone")
        for n in range(half, count):
            send(second, n)
        wait_until(lambda: slowest() >= count, TIMEOUT, "the monitors' packets after the switch")
        stop_readers.set()
        for reader in readers:
            reader.join(TIMEOUT)
        check_media(monitors, sent)
        print("three monitors got %d packets each, %d of them after the switch" % (count, count - half))
        finish(process, out, second, [m.peer.close for m in monitors])
        peers = []
        process = None
    except Failure:
        print(out.tail(), file=sys.stderr)
        raise
    finally:
        stop_readers.set()
        close_peers(peers)
        kill_program(process)


def scenario_departed(program, work):
    process, out = start_program(program, work, ["--departed-packets-hold", "3"])
    peers = []
    stop_readers = threading.Event()
    try:
        device = tcp_device_ready()
        peers.append(device)
        monitor = Monitor("user1")
        peers.append(monitor.peer)
        monitor.login()
        monitor.start()
        wait_until(lambda: all(device.seen().count(("Start Streaming", media)) == 1 for media in ("Video", "Audio")),
                   TIMEOUT, "one start of each channel at the device")
        count = 300
        reader = threading.Thread(target=monitor.read, args=(count, stop_readers))
        reader.start()
        indexes = {1: 0, 2: 0}
        for n in range(count):
            device.send_packet(packet_for(n, indexes)[2])
        wait_until(lambda: monitor.total >= count, TIMEOUT, "the monitor's packets")
        reader.join(TIMEOUT)
        kept = pool_in_use()
        check(kept is not None and kept > 0, "no packets kept for resending (%r in use)" % kept)
        # The device leaves; its streams stay for the watching monitor, its kept packets for the hold.
        device.close()
        peers.remove(device)
        left = time.monotonic()
        time.sleep(1.0)
        check(pool_in_use() == kept, "kept packets went before the hold: %r of %d in use" % (pool_in_use(), kept))
        wait_until(lambda: pool_in_use() == 0, 15, "the kept packets back in the pool after the hold")
        waited = time.monotonic() - left
        # Headless, log lines leave in batches, up to 100 ms after they were logged.
        wait_until(lambda: out.has("Reserved media packets of a departed device freed"), 5, "a log of the packets freed")
        check(waited >= 2.0, "the packets went after %.1f s, before the 3 s hold" % waited)
        print("%d kept packets back in the pool %.1f s after the device left" % (kept, waited))
        monitor.peer.close()
        peers.remove(monitor.peer)
        check(stop(process, timeout=15) == 0, "SIGTERM did not end the program with 0")
        process = None
    except Failure:
        print(out.tail(), file=sys.stderr)
        raise
    finally:
        stop_readers.set()
        close_peers(peers)
        kill_program(process)


class FlvPlayer:
    """An HTTP-FLV player of the device's video channel that reads and discards what it gets."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", TCP_PORT), timeout=TIMEOUT)
        self.sock.sendall(b"GET /stream/device_%d_camera_1.flv?up=user1,secret HTTP/1.1\r\n"
                          b"Host: 127.0.0.1\r\n\r\n" % DEVICE)
        self.received = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.received += len(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)


def send_video_and_settle(device, first, count):
    """Sends video packets `first` .. `first + count - 1`, 10 ms apart in the device's time (so the
    store's capacity, not the 3-s age limit, bounds what is kept), and returns once the server has
    handled them (its answer to the ping that follows them on the same conversation came)."""
    for index in range(first, first + count):
        payload = bytes((index + k) & 0xFF for k in range(1 + (index * 7919) % 1300))
        device.send_packet(binary_peer.media_packet(1, DEVICE, 0, index, 0x01 if index % 30 == 0 else 0,
                                                    1_000_000 + 10_000 * index, payload))
    pongs = device.pongs()
    device.send_xml(monitor_peer.PING)
    wait_until(lambda: device.pongs() > pongs, TIMEOUT, "the answer to the ping after the media")


def scenario_guest_store(program, work):
    process, out = start_program(program, work)
    peers = []
    player = None
    stop_readers = threading.Event()
    # The stream's rate from the status (400 kbit/s, 25 fps: 75 packets a second) sizes its store for
    # 225 packets; a stream whose targets cannot ask for a packet again keeps at most 32.
    few = 32 + 8
    try:
        device = tcp_device_ready()
        peers.append(device)
        player = FlvPlayer()
        wait_until(lambda: device.seen().count(("Start Streaming", "Video")) == 1, TIMEOUT,
                   "the player's start of the video channel at the device")
        send_video_and_settle(device, 0, 300)
        with_player = pool_in_use()
        check(with_player is not None and 0 < with_player <= few,
              "a stream with an HTTP-FLV player alone kept %r pool packets (at most %d)" % (with_player, few))

        monitor = Monitor("user2")
        peers.append(monitor.peer)
        monitor.login()
        monitor.start()
        reader = threading.Thread(target=monitor.read, args=(300, stop_readers))
        reader.start()
        send_video_and_settle(device, 300, 300)
        wait_until(lambda: monitor.total >= 300, TIMEOUT, "the monitor's packets")
        reader.join(TIMEOUT)
        with_monitor = pool_in_use()
        check(with_monitor is not None and with_monitor >= 200,
              "with a monitor watching the stream kept only %r pool packets" % with_monitor)

        monitor.peer.close()
        peers.remove(monitor.peer)
        wait_until(lambda: device.seen().count(("Stop Streaming", "Audio")) >= 1, TIMEOUT,
                   "the audio channel stopped once the monitor left")
        send_video_and_settle(device, 600, 50)
        after = pool_in_use()
        check(after is not None and 0 < after <= few,
              "after the monitor left the stream still kept %r pool packets (at most %d)" % (after, few))
        check(player.received > 0, "the player got nothing")
        print("pool packets in use: %d with the player, %d with a monitor too, %d after it left"
              % (with_player, with_monitor, after))
        player.close()
        player = None
        wait_until(lambda: pool_in_use() == 0, 30, "every pool packet back")
        check(stop(process, timeout=15) == 0, "SIGTERM did not end the program with 0")
        process = None
    except Failure:
        print(out.tail(), file=sys.stderr)
        raise
    finally:
        stop_readers.set()
        if player is not None:
            player.close()
        close_peers(peers)
        kill_program(process)


def body():
    variant = sys.argv[3] if len(sys.argv) > 3 else "tcp"
    if variant == "stuck":
        scenario_stuck(sys.argv[1], sys.argv[2])
    elif variant == "departed":
        scenario_departed(sys.argv[1], sys.argv[2])
    elif variant == "guest-store":
        scenario_guest_store(sys.argv[1], sys.argv[2])
    elif variant == "second-route":
        scenario_second_route(sys.argv[1], sys.argv[2])
    elif variant in ("datagram-monitors", "small-pool"):
        scenario_datagram_monitors(sys.argv[1], sys.argv[2], variant == "small-pool")
    else:
        scenario(sys.argv[1], sys.argv[2], variant)


if __name__ == "__main__":
    main(body)
