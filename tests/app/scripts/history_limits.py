"""The running program keeps its events history sound against what peers send and what the volume
does. One variant per run:

  flood         an unauthenticated peer sends 300 "Device Oversleep" events (100 kB comments) for a
                device that is not connected: nothing reaches the history and the log says so once;
                a logged-in device sends 1,000 events with 100 kB comments: each line holds at most
                4 KiB of comment, the history stays within the conversation's byte budget and the rate
                limit is logged once.
  full-volume   the data root is a small tmpfs (run inside a mount namespace with it mounted at
                WORK/volume): a device's events fill it, the failed write is logged, and once space
                comes back (no new event needed) every event is in the file, in order, and no line
                is cut or glued.
  two-instances two programs (--listen 127.0.0.1 and 127.0.0.2) share one data root; a device on each
                sends 1,000 events: the day's file holds all 2,000 lines, each whole.
  status-queue  a monitor stops reading while its device sends 1,000 statuses: once it reads again it
                gets the device's newest status, and the log counts what was replaced.
  refusal-counts a stranger sends 10,000 events for a device that is not connected: the refusal is
                logged once, and the count of the others when its conversation ends; a device that
                floods past its history budget and then stops has the end of the episode logged with
                the count left out once its budget is whole again, without sending another event.

Usage: history_limits.py PROGRAM WORKDIR VARIANT (inside a fresh network namespace)."""
import glob
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

from programtest import check, main, program_env, stop, tcp_listening, wait_until  # noqa: E402
from xml_peer import DevicePeer, XmlPeer, attrs, escape  # noqa: E402

ACCESS_FILE = """<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>
  <User Name='anna' Password='annapw' Level='8'/>
  <Device ID='2001' Password='devpw'/>
  <Device ID='2002' Password='devpw'/>
</Access>
"""
LINE = re.compile(r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  qvx:')


def start(program, work, data, name="program", listen=None):
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS_FILE)
    os.chmod(access, 0o600)
    arguments = [program, "--view", "headless", "--data-root", data, "--access-file", access]
    if listen:
        arguments += ["--listen", listen]
    log = open(os.path.join(work, name + ".log"), "wb")
    process = subprocess.Popen(arguments, stdout=log, stderr=subprocess.STDOUT, env=program_env())
    process.log_path = log.name
    return process


def log_text(process):
    with open(process.log_path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def device(port=12654, device_id=2001, host="127.0.0.1"):
    peer = wait_until(lambda: connect(lambda: DevicePeer(port, device_id, "devpw", host=host)), 10, "a device")
    peer.login("History device")
    peer.send_status("History device")
    check(peer.sync(), "the device's ping was not answered")
    return peer


def connect(factory):
    try:
        return factory()
    except OSError:
        return None


def event(device_id, index, comment, type_name="Input Port Value Set"):
    return "<qvx:CaptureDeviceEvent%s/>" % attrs(Type=type_name, DeviceID=device_id, Index=index, Value=1,
                                                 Comment=comment)


def history_lines(data):
    lines = []
    for path in sorted(glob.glob(os.path.join(data, "**", "EventsLog_*.txt"), recursive=True)):
        with open(path, "rb") as f:
            content = f.read()
        check(content == b"" or content.endswith(b"\r\n"), "%s ends inside a line" % path)
        lines += content.decode("utf-8", "replace").split("\r\n")[:-1]
    return lines


def indexes_of(lines, device_id):
    found = []
    for line in lines:
        check(LINE.match(line) is not None, "a cut or glued line: %r" % line[:200])
        if 'qvx:DeviceID="%d"' % device_id in line and "Input Port Value Set" in line:
            found.append(int(re.search(r'qvx:Index="(\d+)"', line).group(1)))
    return found


def flood(program, work):
    data = os.path.join(work, "data")
    process = start(program, work, data)
    limited = True  # whether the flood came faster than the history budget pays
    try:
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        comment = "x" * 100_000
        # A conversation without a login may not hold a message of 64 KiB or more at all (it is closed):
        # the stranger's events stay just under that, so that the history's own rule decides.
        stranger = XmlPeer(12654)
        for i in range(300):
            stranger.send(event(4321, i, "x" * 60_000, "Device Oversleep"))
        check(stranger.sync(60), "the stranger's ping was not answered")
        stranger.close()
        check(not any("Device Oversleep" in line for line in history_lines(data)),
              "a stranger's events reached the history")

        peer = device()
        started = time.monotonic()
        for i in range(1000):
            peer.send(event(2001, i, comment))
        check(peer.sync(120), "the device's ping was not answered")
        elapsed = time.monotonic() - started
        lines = history_lines(data)
        recorded = indexes_of(lines, 2001)
        check(recorded == sorted(recorded) and len(recorded) > 100, "recorded %d events" % len(recorded))
        # The conversation's history budget: a 2 MiB burst, refilled at 256 KiB/s; each of these events
        # costs at least its 4 KiB comment and 160 bytes. A program that reads the flood slower than
        # the refill (a loaded, instrumented one) may write every event; the bound holds either way.
        most = (2 * 1024 * 1024 + 256 * 1024 * elapsed) / (4096 + 160)
        check(len(recorded) <= most + 1,
              "%d events recorded in %.1f s: more than the budget pays (%d)" % (len(recorded), elapsed, most))
        limited = most < 1000
        for line in lines:
            comment_value = re.search(r'qvx:Comment="(x*)"', line)
            check(comment_value is None or len(comment_value.group(1)) <= 4096, "a comment of more than 4 KiB")
        total = sum(len(line) for line in lines)
        check(total < (2 * 1024 * 1024 + 256 * 1024 * elapsed) * 1.1 + 64 * 1024,
              "the history grew to %d bytes in %.1f s" % (total, elapsed))
        peer.close()
    finally:
        code = stop(process, timeout=20)
    text = log_text(process)
    check(code == 0, "exit code %d" % code)
    check(text.count("Event not recorded (conversation is not a logged-in device)") == 1,
          "the stranger's conversation was not logged exactly once")
    # Each episode is logged when it starts and, once the budget is whole again, when it ends. A slow
    # (loaded, instrumented) program reads the flood slowly enough for the budget to come back whole
    # between episodes, so there may be more than one; what never happens is a record per event.
    reached = text.count("Events history rate limit reached")
    ended = text.count("Events history rate limit ended")
    check((reached >= 1 or not limited) and reached - ended in (0, 1) and reached <= 20,
          "the rate limit was not logged once per episode (%d reached, %d ended)" % (reached, ended))


def fill(path):
    """Writes zeros to `path` until the volume refuses more."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        block = b"\0" * 4096
        while True:
            try:
                if os.write(fd, block) <= 0:
                    break
            except OSError:
                break
    finally:
        os.close(fd)


def full_volume(program, work):
    data = os.path.join(work, "volume", "data")
    os.makedirs(data)
    process = start(program, work, data)
    try:
        peer = device()
        comment = "c" * 2500
        sent = 0
        for _ in range(20):
            peer.send(event(2001, sent, comment))
            sent += 1
        check(peer.sync(), "ping")
        wait_until(lambda: len(indexes_of(history_lines(data), 2001)) == sent, 10, "the first events written")
        filler = os.path.join(work, "volume", "filler")
        fill(filler)
        for _ in range(60):
            peer.send(event(2001, sent, comment))
            sent += 1
        check(peer.sync(), "ping")
        wait_until(lambda: "Events history write failed" in log_text(process), 10, "the failure logged")
        os.remove(filler)
        # Space is back: the cached events are written without waiting for another event.
        wait_until(lambda: "Events history writing resumed" in log_text(process), 10, "writing resumed")
        # "Resumed" is told when the first cached line is out; the rest follow in order.
        wait_until(lambda: indexes_of(history_lines(data), 2001) == list(range(sent)), 10,
                   "every cached event written in order")
        peer.send(event(2001, sent, comment))
        sent += 1
        check(peer.sync(), "ping")
        wait_until(lambda: indexes_of(history_lines(data), 2001) == list(range(sent)), 10, "the next event")
        peer.close()
    finally:
        code = stop(process, timeout=20)
    check(code == 0, "exit code %d" % code)
    check(log_text(process).count("Events history write failed") == 1, "the failure was not logged once")


def two_instances(program, work):
    data = os.path.join(work, "data")
    # The second program listens on an address of its own, which the namespace's loopback gets here.
    check(subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"]).returncode == 0, "no 127.0.0.2")
    first = start(program, work, data, "first", "127.0.0.1")
    second = start(program, work, data, "second", "127.0.0.2")
    try:
        peers = [device(12654, 2001, "127.0.0.1"), device(12654, 2002, "127.0.0.2")]
        for first_index in range(0, 1000, 10):
            for peer in peers:
                peer.send([event(peer.device_id, i, "") for i in range(first_index, first_index + 10)])
        for peer in peers:
            check(peer.sync(60), "ping")
        lines = history_lines(data)
        for peer in peers:
            check(indexes_of(lines, peer.device_id) == list(range(1000)), "device %d lost lines" % peer.device_id)
            peer.close()
    finally:
        codes = [stop(first, timeout=20), stop(second, timeout=20)]
    check(codes == [0, 0], "exit codes %s" % codes)


def status_queue(program, work):
    from monitor_peer import Conversation, run_steps
    data = os.path.join(work, "data")
    process = start(program, work, data)
    try:
        peer = device()
        monitor = Conversation("127.0.0.1", 12654, None)
        monitor.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        check(run_steps(monitor, ["login", "anna", "annapw", "ready", "1"]) == 0, "the monitor did not log in")
        padding = "p" * 2000
        for i in range(1000):
            peer.send('<qvx:CaptureDeviceStatus%s><qvx:Name>S%d-%s</qvx:Name></qvx:CaptureDeviceStatus>'
                      % (attrs(DeviceID=2001), i, escape(padding)))
        check(peer.sync(60), "the device's ping was not answered")
        names = []
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not names or names[-1] != "S999"):
            document = monitor.next_document(deadline)
            if not document:
                break
            names += re.findall(r"<qvx:Name>(S\d+)-", document)
        check(names and names[-1] == "S999", "the newest status never came; the last was %s"
              % (names[-1] if names else None))
        numbers = [int(name[1:]) for name in names]
        check(numbers == sorted(numbers), "statuses came out of order")
        wait_until(lambda: "Device statuses replaced while the monitor's queue was full" in log_text(process), 10,
                   "the replaced statuses logged")
        monitor.sock.close()
        peer.close()
    finally:
        code = stop(process, timeout=20)
    check(code == 0, "exit code %d" % code)


OFFLINE = "Event rejected because device is offline"


def refusal_counts(program, work):
    data = os.path.join(work, "data")
    process = start(program, work, data)
    try:
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        stranger = XmlPeer(12654)
        for first_index in range(0, 10_000, 50):
            stranger.send([event(4321, i, "") for i in range(first_index, first_index + 50)])
        check(stranger.sync(60), "the stranger's ping was not answered")
        logged = log_text(process).count(OFFLINE)
        print("10,000 events for a device that is not connected: %d log records while the conversation lasts"
              % logged, flush=True)
        check(logged == 1, "the refusal was logged %d times" % logged)
        stranger.close()
        wait_until(lambda: re.search(OFFLINE + r' Count="9999"', log_text(process)), 10,
                   "the count logged when the conversation ended")

        # A device sends events faster than its history budget pays (4 KiB comments: each costs its
        # comment and 160 bytes of a 2 MiB burst refilled at 256 KiB/s), then stops but stays. At least
        # 2,000; a program slowed by a loaded machine takes them slower than that, so the flood goes on
        # (up to 8,000) until the program has said the limit was reached.
        peer = device()
        total = 0
        while total < 8000 and (total < 2000 or "Events history rate limit reached" not in log_text(process)):
            for first_index in range(total, total + 200, 20):
                peer.send([event(2001, i, "c" * 4096) for i in range(first_index, first_index + 20)])
            total += 200
        check(peer.sync(120), "the device's ping was not answered")
        sent_at = time.monotonic()
        recorded = len(indexes_of(history_lines(data), 2001))
        check("Events history rate limit reached" in log_text(process) and recorded < total,
              "the flood did not reach the rate limit (%d of %d recorded)" % (recorded, total))
        # The burst comes back whole within 8 s of the last event. A slow program may have seen the
        # budget come back during the flood too: every episode that started has ended, and together
        # they count every event left out.
        def episodes_ended():
            text = log_text(process)
            ended = re.findall(r'Events history rate limit ended Not Recorded="(\d+)"', text)
            return ended if len(ended) == text.count("Events history rate limit reached") else None
        ended = wait_until(episodes_ended, 15, "the end of the episode logged")
        recorded = len(indexes_of(history_lines(data), 2001))
        print("the episode's end was logged %.1f s after the last event: %s not recorded, %d recorded"
              % (time.monotonic() - sent_at, "+".join(ended), recorded), flush=True)
        check(sum(int(n) for n in ended) == total - recorded, "%s not recorded, but %d of %d events were recorded"
              % ("+".join(ended), recorded, total))
        peer.close()
    finally:
        code = stop(process, timeout=20)
    check(code == 0, "exit code %d" % code)


VARIANTS = {"flood": flood, "full-volume": full_volume, "two-instances": two_instances,
            "status-queue": status_queue, "refusal-counts": refusal_counts}


if __name__ == "__main__":
    main(lambda: VARIANTS[sys.argv[3]](sys.argv[1], sys.argv[2]))
