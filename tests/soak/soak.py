#!/usr/bin/env python3
"""Soak: the real program under mixed load for a long time (30 minutes by default). Not run by CI.

    taskset -c 6,7 python3 tests/soak/soak.py BUILD/app/qvx-configurator [--minutes M] [--work DIR]

It runs itself in a network namespace of its own (unshare -n, as root; the program takes ports
12654/12655 there) and starts the program headless with a fresh data root. The load, all at once:

  - 100 devices (XML conversations, ids 2001..2100) send their status every 3 s and an "Input Port
    Value Set" event every 10 s (numbered per device); the program admits one device at a time (the
    camera), so they are refused and their events are not written (load on those paths);
  - a camera device (binary frames, id 3001) streams looped H.264 and AAC (made by ffmpeg) while the
    server asks for them and sends a numbered event every 10 s; it is recorded 15 s out of every
    90 s (/command/record);
  - 20 monitors (XML, user anna) read everything the server sends and ping every 5 s;
  - 50 players watch the camera over HTTP-FLV for 20 to 60 s each, then start again;
  - logins: every 2 s a right password over XML, over HTTP Basic and on a wrong-password page;
  - 10 attackers, from an address of their own (127.0.0.3), cycle through what hostile peers did:
    unauthenticated event floods with large comments, monitors that stop reading, password guessing
    over XML and HTTP, attachments announced and never sent, unfinished 1 MB documents and HTTP
    bodies, descriptors held idle, failing RTMP streams, conversations that sent only "<", and
    datagram sessions opened by one datagram each. (A full volume and two instances on one data
    root are operator faults, tested by tests/app/scripts/history_limits.py, not repeated here.)

Checked at the end (the summary is printed; exit status 0 when every check held):
  - memory flat: the resident set's peak over the last third of the run is within 10% + 24 MiB of
    its peak over the middle third (the first third is warm-up);
  - no lost recording: every recording made is still there and ffprobe reads frames from it;
  - the events history parses line by line (no cut or glued line) and holds every event the camera
    sent, in order;
  - monitors' pings were answered, players got media, right-password logins kept succeeding, the
    status page (fetched by curl every 2 s) always answered; its latency is printed;
  - no sanitizer report; SIGTERM ends the program with 0."""
import argparse
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "server", "scripts"))
sys.path.insert(0, os.path.join(ROOT, "tests", "app", "scripts"))

import binary_peer  # noqa: E402
import media_device  # noqa: E402

media_device.print = lambda *args, **kwargs: None  # its command reader prints every command
from monitor_peer import PING, Conversation, identification  # noqa: E402
from programtest import Drain, program_env, stop, tcp_listening, udp_bound, wait_until  # noqa: E402
from xml_peer import DevicePeer, attrs  # noqa: E402

PORT = 12654
UDP_PORT = 12655
BASE = "http://127.0.0.1:%d" % PORT
ATTACKER_ADDRESS = "127.0.0.3"
DEVICES = range(2001, 2101)
CAMERA = 3001
MONITORS = 20
PLAYERS = 50
ATTACKERS = 10
STREAM = "/stream/device_%d_camera_1_mic_1.flv?up=anna,annapw" % CAMERA
LINE = re.compile(r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  qvx:')
ACCESS = ("<Access DefaultLevel='1' AcceptUnknownUsers='false' AcceptUnknownDevices='false' LoopbackTrust='false'>"
          "<User Name='anna' Password='annapw' Level='8'/>"
          + "".join("<Device ID='%d' Password='devpw'/>" % d for d in DEVICES)
          + "<Device ID='%d' Password='secret'/></Access>" % CAMERA)


class Stats:
    """Counters the load threads add to (thread-safe)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name, amount=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + amount

    def get(self, name):
        with self.lock:
            return self.values.get(name, 0)


STATS = Stats()


def note(*words):
    print(time.strftime("%H:%M:%S"), *words, flush=True)


# ---- media ----

def make_frames(work):
    """Five seconds of 320x240 H.264 (25 fps, a key frame a second) and mono 44.1 kHz AAC made by
    ffmpeg, as (kind, flags, time in microseconds, bytes) in time order (media_device's layout)."""
    video, audio = os.path.join(work, "v.h264"), os.path.join(work, "a.aac")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "5",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-g", "25", "-bf", "0", "-x264-params", "aud=1",
                    "-f", "h264", video], check=True, timeout=120)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
                    "-t", "5", "-ac", "1", "-c:a", "aac", "-f", "adts", audio], check=True, timeout=120)
    frames = []
    with open(video, "rb") as f:
        data = f.read()
    units = [u for u in data.split(b"\x00\x00\x00\x01\x09") if u]
    for n, unit in enumerate(units):
        unit = b"\x00\x00\x00\x01\x09" + unit
        key = b"\x00\x00\x00\x01\x65" in unit or b"\x00\x00\x01\x65" in unit
        frames.append((1, 0x18 if key else 0, n * 40000, unit))
    with open(audio, "rb") as f:
        data = f.read()
    position, n = 0, 0
    while position + 7 <= len(data):
        length = ((data[position + 3] & 3) << 11) | (data[position + 4] << 3) | (data[position + 5] >> 5)
        if length < 7:
            break
        frames.append((2, 0, n * 1024 * 1000000 // 44100, data[position:position + length]))
        position += length
        n += 1
    frames.sort(key=lambda f: f[2])
    return frames


def camera(frames, stop_event, sent):
    """The camera device: logs in over binary frames, streams the looped frames of each channel the
    server asked it to start and sends a numbered event every 10 s (counted in `sent`); logs in again
    when its conversation ends."""
    loop = 5_000_000
    while not stop_event.is_set():
        try:
            peer = binary_peer.FramePeer(PORT)
            peer.send(binary_peer.xml(
                '<qvx:CaptureDeviceConfig qvx:DeviceModel="soak_camera" qvx:SoftwareVersion="1.0" qvx:DeviceID="%d" '
                'qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/></qvx:CaptureDeviceConfig>' % CAMERA))
            media_device.send_status(peer, CAMERA, "Soak camera")
            commands = media_device.Commands(peer)
            indexes = {1: 0, 2: 0}
            started = time.monotonic()
            next_event = started + 10
            round_ = 0
            try:
                while not stop_event.is_set():
                    for kind, flags, at, data in frames:
                        if stop_event.is_set():
                            break
                        if time.monotonic() >= next_event:
                            index = sent.get(CAMERA, 0)
                            peer.send(binary_peer.xml('<qvx:CaptureDeviceEvent%s/>' % attrs(
                                Type="Input Port Value Set", DeviceID=CAMERA, Index=index, Value=1, Comment="soak")))
                            sent[CAMERA] = index + 1
                            next_event += 10
                        delay = started + (round_ * loop + at) / 1e6 - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
                        with commands.lock:
                            seen = list(commands.seen)
                        media = "Video" if kind == 1 else "Audio"
                        starts = sum(1 for line in seen if line.startswith("command Start") and media in line)
                        stops = sum(1 for line in seen if line.startswith("command Stop") and media in line)
                        if starts <= stops:
                            continue
                        pieces = [data] if kind == 2 else [data[i:i + 1000] for i in range(0, len(data), 1000)]
                        for n, piece in enumerate(pieces):
                            piece_flags = (flags & 0x18) | (0x01 if n == 0 else 0) | (0x02 if n == len(pieces) - 1 else 0)
                            peer.send(binary_peer.media_packet(kind, CAMERA, 0, indexes[kind], piece_flags,
                                                               1_000_000 + round_ * loop + at, piece))
                            indexes[kind] += 1
                        STATS.add("camera packets", len(pieces))
                    round_ += 1
            finally:
                commands.close()
                peer.close()
        except OSError:
            STATS.add("camera reconnects")
            stop_event.wait(1)


def record(action):
    """Starts or stops recording the camera over HTTP Basic; True when the server answered 200."""
    request = urllib.request.Request(BASE + "/command/record",
                                     data=b"device_id=%d&video_ch=0&audio_ch=0&target=server&action=%s"
                                     % (CAMERA, action.encode()),
                                     headers={"Authorization": "Basic YW5uYTphbm5hcHc="})  # anna:annapw
    try:
        with urllib.request.urlopen(request, timeout=20) as answer:
            return answer.status == 200
    except (OSError, urllib.error.HTTPError):
        return False


def recorder(stop_event):
    """Records the camera 15 s out of every 90 s. A recording is counted (and must then be found) once
    its 15 s have passed: one that the end of the run cuts short may have seen no key frame, so it may
    leave no file; it is counted apart."""
    while not stop_event.wait(20):
        if not record("start"):
            STATS.add("record commands failed")
            stop_event.wait(70)
            continue
        STATS.add("recordings cut short by the end" if stop_event.wait(15) else "recordings started")
        if not record("stop"):
            STATS.add("record commands failed")
        stop_event.wait(55)


def player(stop_event, seed):
    rng = random.Random(seed)
    while not stop_event.is_set():
        watch = rng.uniform(20, 60)
        got = 0
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
                sock.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % STREAM.encode())
                deadline = time.monotonic() + watch
                while time.monotonic() < deadline and not stop_event.is_set():
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    got += len(chunk)
        except OSError:
            STATS.add("player errors")
        STATS.add("player sessions")
        STATS.add("player bytes", got)
        if got > 100_000:
            STATS.add("player sessions with media")
        stop_event.wait(rng.uniform(0.5, 3))


# ---- devices, monitors, logins ----

def device(device_id, stop_event, sent):
    """A device over XML: status every 3 s, a numbered event every 10 s. The program admits one device
    at a time (the camera holds that place), so these are refused and their events are not written:
    they are load on the parsing and refusing paths, counted in `sent` all the same."""
    rng = random.Random(device_id)
    stop_event.wait(rng.uniform(0, 3))
    index = 0
    while not stop_event.is_set():
        try:
            peer = DevicePeer(PORT, device_id, "devpw", timeout=30)
            peer.login("Soak device %d" % device_id)
            next_event = time.monotonic() + rng.uniform(0, 10)
            while not stop_event.is_set():
                peer.send_status("Soak device %d %d" % (device_id, index))
                if time.monotonic() >= next_event:
                    peer.send('<qvx:CaptureDeviceEvent%s/>' % attrs(
                        Type="Input Port Value Set", DeviceID=device_id, Index=index, Value=1, Comment="soak"))
                    index += 1
                    sent[device_id] = index
                    next_event += 10
                peer.buffer = b""  # nothing the server sends to a device matters here
                stop_event.wait(3)
            if not peer.sync(30):
                STATS.add("device syncs missed")
            peer.close()
        except OSError:
            STATS.add("device reconnects")
            stop_event.wait(1)


def monitor(stop_event, number):
    while not stop_event.is_set():
        try:
            conversation = Conversation("127.0.0.1", PORT, None)
            conversation.send(identification("anna", "annapw"))
            while not stop_event.is_set():
                sent = time.monotonic()
                conversation.send(PING)
                document = ""
                while document is not None and "Test Message Received" not in document:
                    document = conversation.next_document(sent + 30)
                    if document == "":
                        raise OSError("closed")
                if document is None:
                    STATS.add("monitor pings unanswered")
                else:
                    STATS.add("monitor pings")
                    STATS.add("monitor ping ms", int((time.monotonic() - sent) * 1000))
                stop_event.wait(5)
            conversation.sock.close()
        except OSError:
            STATS.add("monitor reconnects")
            stop_event.wait(1)


def logins(stop_event):
    """Right passwords over XML and HTTP Basic every 2 s: each must be accepted."""
    while not stop_event.wait(2):
        try:
            conversation = Conversation("127.0.0.1", PORT, None)
            conversation.send(identification("anna", "annapw"))
            document, _ = conversation.until(lambda d: "Set Monitor ID" in d or "Rejection" in d)
            conversation.sock.close()
            STATS.add("xml logins" if document and "Set Monitor ID" in document else "xml logins failed")
        except OSError:
            STATS.add("xml logins failed")
        request = urllib.request.Request(BASE + "/videostreams.html",
                                         headers={"Authorization": "Basic YW5uYTphbm5hcHc="})
        try:
            with urllib.request.urlopen(request, timeout=20) as answer:
                answer.read()
                STATS.add("http logins" if answer.status == 200 else "http logins failed")
        except (OSError, urllib.error.HTTPError):
            STATS.add("http logins failed")


def status_page(stop_event):
    """The status page every 2 s, timed by curl in a process of its own (so the time is the program's,
    not that of this process's many threads waiting for their turn to run)."""
    while not stop_event.wait(2):
        result = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "20", "-w", "%{http_code} %{time_total}",
                                 BASE + "/"], capture_output=True, text=True)
        fields = result.stdout.split()
        if result.returncode == 0 and len(fields) == 2 and fields[0] == "200":
            STATUS_MS.append(float(fields[1]) * 1000)
        else:
            STATS.add("status page failed")


STATUS_MS = []


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else 0.0


# ---- attackers (run in a process of their own, from ATTACKER_ADDRESS) ----

def attacker_process(seconds):
    """Runs ATTACKERS attacking threads for `seconds`, every connection from ATTACKER_ADDRESS."""
    original = socket.create_connection

    def from_attacker(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None, **kw):
        return original(address, timeout, source_address or (ATTACKER_ADDRESS, 0), **kw)

    socket.create_connection = from_attacker
    import hostile_peers
    stop_event = threading.Event()
    threads = [threading.Thread(target=attacker, args=(stop_event, n, hostile_peers), daemon=True)
               for n in range(ATTACKERS)]
    for thread in threads:
        thread.start()
    stop_event.wait(seconds)
    stop_event.set()
    for thread in threads:
        thread.join(90)
    print(json.dumps(STATS.values), flush=True)


def hold(sockets, seconds, stop_event):
    stop_event.wait(seconds)
    for sock in sockets:
        try:
            sock.close()
        except OSError:
            pass


def open_many(count, data=b""):
    sockets = []
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            if data:
                sock.sendall(data)
            sockets.append(sock)
        except OSError:
            STATS.add("attack connections refused")
    return sockets


def attack_events(stop_event, hp):
    """Item 1: an unauthenticated peer floods events of an absent device with large comments."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        for i in range(50):
            if stop_event.is_set():
                break
            sock.sendall(hp.message('<qvx:CaptureDeviceEvent%s/>' % attrs(
                Type="Device Oversleep", DeviceID=4321, Index=i, Comment="x" * 60_000)))


def attack_slow_monitor(stop_event, hp):
    """Item 4: a monitor that stops reading while devices keep sending status."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((ATTACKER_ADDRESS, 0))
    sock.settimeout(10)
    sock.connect(("127.0.0.1", PORT))
    hp.login(sock, "anna", "annapw")
    hold([sock], 25, stop_event)


def attack_guess_xml(stop_event, hp):
    """Item 5: password guessing over XML conversations."""
    attack = hp.Attackers(4, hp.guess_continuously)
    stop_event.wait(20)
    attack.end()


def attack_guess_http(stop_event, hp):
    """Item 5 over HTTP: parallel connections with wrong Basic passwords."""
    def guess(inner):
        n = 0
        while not inner.is_set() and not stop_event.is_set():
            request = urllib.request.Request(BASE + "/videostreams.html", headers={
                "Authorization": "Basic " + __import__("base64").b64encode(b"anna:guess%d" % n).decode()})
            n += 1
            try:
                with urllib.request.urlopen(request, timeout=10) as answer:
                    answer.read()
            except (OSError, urllib.error.HTTPError):
                pass
    attack = hp.Attackers(8, guess)
    stop_event.wait(20)
    attack.end()


def attack_attachment(stop_event, hp):
    """Item 6: documents announcing attachments that never come."""
    attack = hp.Attackers(4, hp.announce_and_never_send)
    stop_event.wait(20)
    attack.end()


def attack_memory(stop_event, hp):
    """Item 7: unfinished 1 MB documents and HTTP bodies without a login."""
    held = []
    senders = [threading.Thread(target=hp.hold_unfinished, args=(1000 * 1000, held)) for _ in range(20)]
    for thread in senders:
        thread.start()
    for thread in senders:
        thread.join(60)
    held += open_many(20, b"POST /command/record HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n"
                      + b"a" * 1000 * 1000)
    hold(held, 20, stop_event)


def attack_descriptors(stop_event, hp):
    """Item 8: many idle connections held."""
    hold(open_many(200), 20, stop_event)


def attack_rtmp(stop_event, hp):
    """Item 9: an RTMP stream no chunk reader can follow."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        if not hp.rtmp_handshake(sock):
            return
        sock.sendall(b"\xff\x00" + b"\xee" * 4000)
        stop_event.wait(2)


def attack_partial(stop_event, hp):
    """Item 10: conversations that sent only "<"."""
    hold(open_many(20, b"<"), 70, stop_event)


def attack_sessions(stop_event, hp):
    """Item 11: datagram sessions opened by one datagram each."""
    for _ in range(500):
        if stop_event.is_set():
            break
        hp.open_session(ATTACKER_ADDRESS)


ATTACKS = [attack_events, attack_slow_monitor, attack_guess_xml, attack_guess_http, attack_attachment,
           attack_memory, attack_descriptors, attack_rtmp, attack_partial, attack_sessions]


def attacker(stop_event, number, hp):
    n = number
    while not stop_event.is_set():
        attack = ATTACKS[n % len(ATTACKS)]
        n += 1
        try:
            attack(stop_event, hp)
            STATS.add(attack.__name__)
        except (OSError, ValueError):
            STATS.add(attack.__name__ + " ended by the server")
        stop_event.wait(1)


# ---- the run ----

def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        found = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
    return int(found.group(1)) if found else 0


def history_check(data, sent):
    """(problems, lines): every line whole and every event of each device there, in order."""
    problems = []
    indexes = {}
    total = 0
    for folder, _, names in os.walk(data):
        for name in sorted(names):
            if not (name.startswith("EventsLog_") and name.endswith(".txt")):
                continue
            with open(os.path.join(folder, name), "rb") as f:
                content = f.read()
            if content and not content.endswith(b"\r\n"):
                problems.append("%s ends inside a line" % name)
            for line in content.decode("utf-8", "replace").split("\r\n")[:-1]:
                total += 1
                if not LINE.match(line):
                    problems.append("a cut or glued line: %r" % line[:120])
                    continue
                found = re.search(r'qvx:DeviceID="(\d+)"', line)
                index = re.search(r'qvx:Index="(\d+)"', line)
                if found and index and "Input Port Value Set" in line:
                    indexes.setdefault(int(found.group(1)), []).append(int(index.group(1)))
    for device_id, count in sent.items():
        if device_id != CAMERA:
            continue
        if indexes.get(device_id, []) != list(range(count)):
            got = indexes.get(device_id, [])
            problems.append("device %d: %d events sent, %d in the history%s" % (
                device_id, count, len(got), "" if len(got) == count else "" if not got else ", out of order"))
    return problems[:20], total


def recordings_check(data):
    """(problems, count): every recording (its media file, not its index, signature or unfinished-note
    companions) readable by ffprobe with packets."""
    problems, count = [], 0
    for folder, _, names in os.walk(os.path.join(data, "Recordings")):
        for name in sorted(names):
            if os.path.splitext(name)[1].lower() in (".sig", ".mif", ".mfd", ".partial") or name.startswith("."):
                continue
            count += 1
            path = os.path.join(folder, name)
            result = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_streams", "-of", "json",
                                     path], capture_output=True, text=True, timeout=120)
            streams = json.loads(result.stdout or "{}").get("streams", []) if result.returncode == 0 else []
            packets = sum(int(s.get("nb_read_packets", 0) or 0) for s in streams)
            if packets == 0:
                problems.append("%s unreadable: %s" % (name, result.stderr.strip()[-200:]))
    return problems, count


PARTS = ("devices", "camera", "monitors", "players", "logins", "attackers")


def soak(program, minutes, work, parts=PARTS):
    seconds = minutes * 60
    data = os.path.join(work, "data")
    access = os.path.join(work, "access.xml")
    with open(access + ".tmp", "w") as f:
        f.write(ACCESS)
    os.chmod(access + ".tmp", 0o600)
    os.rename(access + ".tmp", access)
    frames = make_frames(work)
    env = program_env()
    asan = env.get("ASAN_OPTIONS", "")
    # Freed memory held back by AddressSanitizer would hide whether the program's own memory is flat.
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "quarantine_size_mb=8"
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data, "--access-file", access],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    output = Drain(process.stdout)
    wait_until(lambda: tcp_listening(PORT) and udp_bound(UDP_PORT), 30, "the program listening")
    note("program started, pid", process.pid)

    stop_event = threading.Event()
    sent = {}
    threads = []
    if "camera" in parts:
        threads += [threading.Thread(target=camera, args=(frames, stop_event, sent), daemon=True),
                    threading.Thread(target=recorder, args=(stop_event,), daemon=True)]
    if "logins" in parts:
        threads.append(threading.Thread(target=logins, args=(stop_event,), daemon=True))
    threads.append(threading.Thread(target=status_page, args=(stop_event,), daemon=True))
    if "devices" in parts:
        threads += [threading.Thread(target=device, args=(d, stop_event, sent), daemon=True) for d in DEVICES]
    if "monitors" in parts:
        threads += [threading.Thread(target=monitor, args=(stop_event, n), daemon=True) for n in range(MONITORS)]
    if "players" in parts:
        threads += [threading.Thread(target=player, args=(stop_event, n), daemon=True) for n in range(PLAYERS)]
    for thread in threads:
        thread.start()
    attackers = None
    if "attackers" in parts:
        attackers = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--attacker", str(seconds - 30)],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    samples = []
    started = time.monotonic()
    while time.monotonic() - started < seconds and process.poll() is None:
        samples.append((time.monotonic() - started, rss_kb(process.pid)))
        if len(samples) % 12 == 1:
            note("t=%4.0f s  RSS %6d KiB  events %d  pings %d  players %d  recordings %d" % (
                samples[-1][0], samples[-1][1], sum(sent.values()), STATS.get("monitor pings"),
                STATS.get("player sessions"), STATS.get("recordings started")))
        time.sleep(5)

    attack_output = attackers.communicate(timeout=180)[0].decode("utf-8", "replace") if attackers else ""
    stop_event.set()
    for thread in threads:
        thread.join(40)
    time.sleep(3)
    alive = process.poll() is None
    code = stop(process, timeout=30) if alive else process.returncode
    text = output.text
    with open(os.path.join(work, "program.log"), "w") as f:
        f.write(text)

    checks = []
    third = [s for t, s in samples if seconds / 3 <= t < 2 * seconds / 3]
    last = [s for t, s in samples if t >= 2 * seconds / 3]
    middle_peak, last_peak = (max(third) if third else 0), (max(last) if last else 0)
    checks.append(("memory flat (RSS peak middle third %d KiB, last third %d KiB)" % (middle_peak, last_peak),
                   bool(third and last) and last_peak <= middle_peak * 1.10 + 24 * 1024))
    record_problems, recordings = recordings_check(data)
    checks.append(("no lost recording (%d started, %d files, all readable)" % (STATS.get("recordings started"),
                                                                                recordings),
                   not record_problems and recordings >= STATS.get("recordings started") > 0))
    history_problems, lines = history_check(data, sent)
    checks.append(("events history parses line by line and holds all %d events of the camera (%d lines)"
                   % (sent.get(CAMERA, 0), lines), not history_problems and sent.get(CAMERA, 0) > 0))
    checks.append(("monitor pings answered (%d, %d unanswered, mean %.0f ms)" % (
        STATS.get("monitor pings"), STATS.get("monitor pings unanswered"),
        STATS.get("monitor ping ms") / max(1, STATS.get("monitor pings"))),
        STATS.get("monitor pings") > 0 and STATS.get("monitor pings unanswered") == 0))
    checks.append(("players got media (%d of %d sessions, %d MB)" % (
        STATS.get("player sessions with media"), STATS.get("player sessions"), STATS.get("player bytes") // 10**6),
        STATS.get("player sessions with media") >= STATS.get("player sessions") // 2 > 0))
    checks.append(("right-password logins accepted (XML %d, failed %d; HTTP %d, failed %d)" % (
        STATS.get("xml logins"), STATS.get("xml logins failed"), STATS.get("http logins"),
        STATS.get("http logins failed")),
        STATS.get("xml logins") > 0 and STATS.get("http logins") > 0
        and STATS.get("xml logins failed") + STATS.get("http logins failed") == 0))
    checks.append(("status page answered (%d, %d failed; median %.1f ms, 90th percentile %.1f ms, max %.1f ms)" % (
        len(STATUS_MS), STATS.get("status page failed"), percentile(STATUS_MS, 0.5), percentile(STATUS_MS, 0.9),
        max(STATUS_MS, default=0.0)), len(STATUS_MS) > 0 and STATS.get("status page failed") == 0))
    checks.append(("no sanitizer report", "Sanitizer" not in text and "runtime error:" not in text))
    checks.append(("the program ran to the end and SIGTERM ended it with 0 (code %s)" % code, alive and code == 0))

    print("\n==== soak summary (%d min) ====" % minutes)
    print("RSS KiB by minute:", " ".join(str(s) for t, s in samples if int(t) % 60 < 5))
    print("load: %s" % json.dumps({k: v for k, v in sorted(STATS.values.items())}))
    print("attackers: %s" % attack_output.strip().splitlines()[-1:] if attack_output.strip() else "attackers: -")
    print("program log: %s" % os.path.join(work, "program.log"))
    print("log records: %s" % ", ".join("%s %d" % (k, text.count(k)) for k in (
        "Packet session refused", "XML message too long", "TCP Connection Receive Timeout", "RTMP Failure",
        "Events history rate limit", "User Rejection", "Device statuses replaced")))
    for problem in record_problems + history_problems:
        print("  problem:", problem)
    for what, held in checks:
        print("%s  %s" % ("ok    " if held else "FAILED", what))
    ok = all(held for _, held in checks)
    print("SOAK %s" % ("PASSED" if ok else "FAILED"), flush=True)
    if not ok:
        print(text[-3000:])
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", nargs="?")
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--work", help="a directory for the data root (default: a new temporary one)")
    parser.add_argument("--parts", default=",".join(PARTS),
                        help="the load to run, comma-separated (default: all of %s)" % ",".join(PARTS))
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--attacker", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.attacker is not None:
        attacker_process(args.attacker)
        return 0
    if not args.program:
        parser.error("the program to run is needed")
    if not args.in_namespace:
        inner = [sys.executable, os.path.abspath(__file__), os.path.abspath(args.program), "--minutes",
                 str(args.minutes), "--parts", args.parts, "--in-namespace"] + (["--work", os.path.abspath(args.work)] if args.work else [])
        return subprocess.call(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "soak"] + inner)
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        return soak(args.program, args.minutes, args.work, args.parts.split(","))
    with tempfile.TemporaryDirectory(prefix="qvx-soak-") as work:
        return soak(args.program, args.minutes, work, args.parts.split(","))


if __name__ == "__main__":
    sys.exit(main())
