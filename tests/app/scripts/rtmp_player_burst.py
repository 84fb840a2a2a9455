"""A burst of RTMP players on a loaded core: the program, pinned to one core with busy loops beside it
while the players come, serves every player that reads, and what it queues for them stays bounded.

The program runs headless with an access file, pinned to one core (the last one this script may use;
the script and its peers keep off it when there is another). A device (tests/server/scripts/
media_device.py) sends a numbered live stream made here at its own pace: H.264 of 25 frames a second
(~100 KiB a second) with a key frame (and its parameter sets) each second, and AAC. One RTMP player of
the camera and the microphone makes the program start both channels; then PLAYERS RTMP players of the
camera connect one after the other (handshake, connect, createStream, play), each read from its start
while the next one connects, with BUSY busy loops pinned to the program's core until the last one has
asked to play. Then every player stops reading for PAUSE_S seconds (a small receive window, so the
program holds what they fall behind by) and reads again. One thread reads every player (epoll) and
follows its RTMP chunks down to the video frames, whose last 4 bytes carry the frame's number (7 bits
a byte, each byte's top bit set). Checked:
  - every player connected, and every player received frames in the 4 s window after the burst: at
    least a second's worth, and up to the window's end;
  - a player's frames come in order, and wherever one was skipped the next one it got is a key frame
    (a player that falls behind resumes at a key frame, never in the middle of a group);
  - the program's resident memory, sampled every 100 ms from before the burst to the window's end,
    grew by less than MEMORY_PER_PLAYER_KIB a player (plus a fixed allowance for the program's own
    growth): a player that fell behind by more than about a key-frame interval was skipped to a key
    frame rather than kept up to the send buffer's bound.
QVX_BURST_VIDEO_BYTES and QVX_BURST_PAUSE change the frame size and the pause (for trying figures);
QVX_BURST_PROGRESS=1 prints the connects' progress.

Usage: rtmp_player_burst.py PROGRAM WORKDIR [PLAYERS [BUSY]] (run inside a fresh network namespace)."""
import os
import queue
import re
import select
import socket
import stat
import struct
import subprocess
import sys
import threading
import time

from programtest import Drain, check, main, program_env, stop, tcp_listening, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = 83
PORT = 12654
FPS = 25
SECONDS = 300             # of media: longer than the test needs, the device is stopped at the end
VIDEO_BYTES = int(os.environ.get("QVX_BURST_VIDEO_BYTES", "4000"))  # of a frame (Annex B); a key frame carries the parameter sets besides
AUDIO_PER_S = 44100 / 1024
RECEIVE_WINDOW = 8192     # bytes: each player's socket receive buffer
WINDOW_S = 4.0            # after the burst, in which every player must get frames
SETTLE_S = 1.0            # between the burst's end (or the pause's) and the window
PAUSE_S = 12.0            # the players stop reading for this long after the burst: they fall behind
# A second of this stream is ~100 KiB; a player that fell behind by the pause held ~1.3 MiB in the
# program when its backlog was kept up to the send buffer's bound (and the connection's queue), ~540 KiB
# once it is skipped after 2 s (~700 KiB under AddressSanitizer).
MEMORY_PER_PLAYER_KIB = 800
MEMORY_ALLOWANCE_KIB = 16 * 1024
ACCESS = ("<Access DefaultLevel='3' AcceptUnknownUsers='false' AcceptUnknownDevices='false' "
          "LoopbackTrust='true'><Device ID='%d' Password='secret'/></Access>" % DEVICE)
SPS_PPS_IDR = b"\x00\x00\x00\x01\x67\x42\x00\x1e\x00\x00\x00\x01\x68\xce\x3c\x80\x00\x00\x00\x01\x65"
NON_IDR = b"\x00\x00\x00\x01\x41"


def numbered(number):
    return bytes(0x80 | ((number >> (21 - 7 * i)) & 0x7F) for i in range(4))


def number_at(data):
    value = 0
    for b in data[-4:]:
        value = (value << 7) | (b & 0x7F)
    return value


def frames_file(path):
    """The device's frames (media_device.py's file): video frame n is a key frame when n % FPS == 0,
    each ends with its number; AAC frames (ADTS, 44.1 kHz mono) between them in time order."""
    frames = []
    for n in range(SECONDS * FPS):
        key = n % FPS == 0
        head = SPS_PPS_IDR if key else NON_IDR
        data = head + b"\x5a" * (VIDEO_BYTES - len(head) - 4) + numbered(n)
        frames.append((n * 1_000_000 // FPS, 1, 0x03 | (0x18 if key else 0), data))
    length = 7 + 40
    adts = bytes([0xFF, 0xF1, 0x50, 0x40 | ((length >> 11) & 3), (length >> 3) & 0xFF,
                  ((length & 7) << 5) | 0x1F, 0xFC])
    for n in range(int(SECONDS * AUDIO_PER_S)):
        frames.append((int(n * 1024 * 1_000_000 / 44100), 2, 0x03, adts + b"\x21" * 36 + numbered(n)))
    frames.sort(key=lambda f: (f[0], f[1]))
    with open(path, "wb") as f:
        for at, kind, flags, data in frames:
            f.write(struct.pack("<BIqI", kind, flags, at, len(data)) + data)


def amf_string(text):
    b = text.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


def command(csid, msid, body):
    """One AMF0 command message in chunks of 128 bytes."""
    out = bytes([csid]) + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] + b"\x14" + struct.pack("<I", msid)
    for i in range(0, len(body), 128):
        out += (bytes([0xC0 | csid]) if i else b"") + body[i:i + 128]
    return out


def play_requests(name):
    connect = (amf_string("connect") + amf_number(1) + b"\x03" + struct.pack(">H", 3) + b"app" +
               amf_string("live") + b"\x00\x00\x09")
    return (command(3, 0, connect) + command(3, 0, amf_string("createStream") + amf_number(2) + b"\x05") +
            command(8, 1, amf_string("play") + amf_number(4) + b"\x05" + amf_string(name)))


class Player:
    """One RTMP player's stream after the handshake: its chunks followed down to the video frames."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.chunk = 128
        self.streams = {}  # chunk stream id -> [length, type, body]
        self.frames = []   # (arrival time, frame number)
        self.closed = False

    def feed(self, data, now):
        self.buf += data
        at = 0
        buf = self.buf
        while True:
            taken = self.chunk_at(buf, at, now)
            if taken == 0:
                break
            at += taken
        del self.buf[:at]

    def chunk_at(self, buf, at, now):
        """Takes one chunk at `at`; its length, or 0 when it is not whole yet."""
        if at >= len(buf):
            return 0
        fmt, csid = buf[at] >> 6, buf[at] & 0x3F
        p = at + 1
        if csid < 2:
            extra = 1 if csid == 0 else 2
            if p + extra > len(buf):
                return 0
            csid = 64 + buf[p] + (256 * buf[p + 1] if extra == 2 else 0)
            p += extra
        header = (11, 7, 3, 0)[fmt]
        if p + header > len(buf):
            return 0
        stream = self.streams.setdefault(csid, [0, 0, bytearray(), False])
        length, kind, extended = stream[0], stream[1], stream[3]
        if fmt <= 2:
            extended = buf[p:p + 3] == b"\xff\xff\xff"
        if fmt <= 1:
            length = int.from_bytes(buf[p + 3:p + 6], "big")
            kind = buf[p + 6]
        p += header + (4 if extended else 0)
        take = min(self.chunk, length - len(stream[2]))
        if p + take > len(buf):
            return 0
        stream[0], stream[1], stream[3] = length, kind, extended
        stream[2] += buf[p:p + take]
        if len(stream[2]) >= length:
            body = stream[2]
            if kind == 1 and len(body) >= 4:
                self.chunk = int.from_bytes(body[:4], "big") & 0x7FFFFFFF
            elif kind == 9 and len(body) >= 9 and body[1] == 1:
                self.frames.append((now, number_at(body)))
            stream[2] = bytearray()
        return p + take - at


def connect_player(name):
    """A player that has done the handshake and asked to play `name`: its socket (non-blocking)."""
    sock = socket.socket()
    # A small receive window: a player that stops reading stops the program's writes at once, so what
    # it falls behind by waits in the program.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_WINDOW)
    sock.settimeout(20)
    sock.connect(("127.0.0.1", PORT))
    sock.sendall(b"\x03" + bytes(1536))
    need, got = 1 + 2 * 1536, b""
    while len(got) < need:
        data = sock.recv(need - len(got))
        check(data, "the program closed a player during its handshake")
        got += data
    sock.sendall(got[1:1 + 1536] + play_requests(name))
    sock.setblocking(False)
    return sock


class Readers:
    """One thread reading every player added to it (epoll), each as soon as it is added."""

    def __init__(self):
        self.poll = select.epoll()
        self.added = queue.Queue()
        self.players = {}
        self.stopping = False
        self.paused = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def add(self, player):
        self.added.put(player)

    def run(self):
        while not self.stopping:
            while not self.added.empty():
                player = self.added.get()
                self.players[player.sock.fileno()] = player
                self.poll.register(player.sock.fileno(), select.EPOLLIN)
            if self.paused:
                time.sleep(0.05)
                continue
            for fd, _ in self.poll.poll(0.05):
                player = self.players[fd]
                try:
                    data = player.sock.recv(1 << 18)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    player.closed = True
                    self.poll.unregister(fd)
                    continue
                player.feed(data, time.monotonic())

    def close(self):
        self.stopping = True
        self.thread.join(10)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        found = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
    return int(found.group(1)) if found else 0


class Sampler:
    """The program's largest resident set, sampled every 100 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = resident_kib(pid)
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                self.peak = max(self.peak, resident_kib(self.pid))
            except OSError:
                return
            time.sleep(0.1)

    def close(self):
        self.stopping = True
        self.thread.join(5)


def check_player(index, player, window_start, window_end):
    frames = player.frames
    check(not player.closed, "player %d was closed" % index)
    check(frames, "player %d got no frame at all" % index)
    for (_, before), (_, after) in zip(frames, frames[1:]):
        check(after > before, "player %d: frame %d after %d" % (index, after, before))
        check(after == before + 1 or after % FPS == 0,
              "player %d: frame %d follows %d (a skip that does not resume at a key frame)" % (index, after, before))
    inside = [number for at, number in frames if window_start <= at <= window_end]
    check(len(inside) >= FPS, "player %d got %d frames in the %.0f s after the burst" % (index, len(inside), WINDOW_S))
    late = [at for at, _ in frames if at >= window_end - 1.0]
    check(late, "player %d got nothing in the window's last second" % index)


def body(program, work, players, busy):
    frames = os.path.join(work, "frames.bin")
    frames_file(frames)
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, stat.S_IRUSR | stat.S_IWUSR)
    handshake = os.path.join(work, "hs")
    os.makedirs(handshake)
    cores = sorted(os.sched_getaffinity(0))
    core = cores[-1]
    if len(cores) > 1:
        os.sched_setaffinity(0, set(cores[:-1]))  # this script and its peers keep off the program's core
    env = program_env()
    # Under AddressSanitizer freed memory is held back (256 MiB by default) before it is used again,
    # which would hide what the program itself keeps.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8").lstrip(":")
    process = subprocess.Popen(["taskset", "-c", str(core), program, "--view", "headless", "--data-root",
                                os.path.join(work, "data"), "--access-file", access],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    output = Drain(process.stdout)
    children, loops, sockets = [], [], []
    readers = Readers()
    sampler = None
    try:
        wait_until(lambda: tcp_listening(PORT), 30, "TCP %d listening" % PORT)
        device = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "..", "server", "scripts",
                                                                "media_device.py"),
                                   str(PORT), str(DEVICE), frames, handshake], stdout=subprocess.DEVNULL)
        children.append(device)
        wait_until(lambda: os.path.exists(os.path.join(handshake, "device_up")), 30, "the device up")
        time.sleep(0.5)  # the device's status travels behind its login on the same conversation
        # The first player asks for both channels: the device sends once both are started.
        first = Player(connect_player("device_%d_camera_1_mic_1" % DEVICE))
        sockets.append(first.sock)
        readers.add(first)
        with open(os.path.join(handshake, "go"), "w") as f:
            f.write("1")
        wait_until(lambda: first.frames, 30, "the first player's first frame")
        time.sleep(1.0)
        before = resident_kib(process.pid)
        sampler = Sampler(process.pid)
        loops = [subprocess.Popen(["taskset", "-c", str(core), sys.executable, "-c", "while True: pass"])
                 for _ in range(busy)]
        burst = []
        started = time.monotonic()
        for n in range(players):
            player = Player(connect_player("device_%d_camera_1" % DEVICE))
            sockets.append(player.sock)
            readers.add(player)
            burst.append(player)
            if os.environ.get("QVX_BURST_PROGRESS") and (n + 1) % 20 == 0:
                print("%d players connected after %.2f s" % (n + 1, time.monotonic() - started), flush=True)
        connect_s = time.monotonic() - started
        for loop in loops:
            loop.kill()
            loop.wait()
        loops = []
        pause = float(os.environ.get("QVX_BURST_PAUSE", str(PAUSE_S)))
        if pause:
            readers.paused = True
            time.sleep(pause)
            readers.paused = False
        time.sleep(SETTLE_S)
        window_start = time.monotonic()
        time.sleep(WINDOW_S)
        window_end = time.monotonic()
        time.sleep(0.3)  # what was sent by the window's end has arrived
        sampler.close()
        readers.close()
        grown = sampler.peak - before
        print("%d players connected in %.2f s with %d busy loops; resident memory grew by %d KiB (%.1f KiB a player)"
              % (players, connect_s, busy, grown, grown / players), flush=True)
        for index, player in enumerate([first] + burst):
            check_player(index, player, window_start, window_end)
        check(grown < players * MEMORY_PER_PLAYER_KIB + MEMORY_ALLOWANCE_KIB,
              "resident memory grew by %d KiB for %d players" % (grown, players))
        check(process.poll() is None, "the program ended: " + output.tail())
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
        if sampler is not None:
            sampler.close()
        readers.close()
        for sock in sockets:
            sock.close()
        with open(os.path.join(handshake, "finish"), "w") as f:
            f.write("1")
        for child in children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        if process.poll() is None:
            stop(process)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    count = int(arguments[2]) if len(arguments) > 2 else 200
    loops_wanted = int(arguments[3]) if len(arguments) > 3 else 3
    main(lambda: body(arguments[0], arguments[1], count, loops_wanted))
