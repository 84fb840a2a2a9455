"""Hostile peers over datagrams against the running program, from many source addresses: the test's
network namespace adds them to `lo` before the program starts (so that it listens on them too), and
every peer binds its sockets to one of them. The attackers run in a child process of their own.

Variants:
  logins    20 conversations of one address guess passwords over datagrams for the whole test: ten
            monitors over message-packet sessions, ten devices over packet streams. Once that address
            is paced (15 refusals decided), a monitor of another address logs in over message packets
            and a device of a third address over a packet stream, each within 15 s, as they would
            over TCP; the guessing address stays paced.
  sessions  40 addresses open message-packet sessions with one datagram each, each from a new port:
            a burst of 1040, then 120 a second, which keeps the sessions awaiting a login at their
            total. During the flood a monitor of another address logs in over message packets and a
            device of a third address over a packet stream, each within 15 s; the sessions ended to
            make room are logged once.
            Once the flood stops, its sessions, which sent nothing after their opening datagram, end
            after 10 s instead of the full 60 (300 of them within 12 s), and the monitor that logged in
            is still answered.

Usage: datagram_peers.py PROGRAM WORKDIR VARIANT (run inside a fresh network namespace)."""
import os
import subprocess
import sys
import time

from programtest import Failure, check, main, udp_bound, wait_until
from hostile_peers import (DEVICE_REJECTION, REJECTION, SESSION_BEGINS, Attackers, Program, device_configuration,
                           events_history, identification, open_session)
import media_relay

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "scripts"))
import datagram_peer  # noqa: E402
import monitor_peer  # noqa: E402

UDP_PORT = 12655
LOGIN_WAIT = 15.0  # seconds a login of another address may take; a paced or shut-out one waits far longer
DEVICE_LISTED = 'qvx:DeviceID="2001" qvx:Type="Device Connected"'
GUESSER = "10.77.0.1"
MONITOR_USER = "10.77.0.2"
DEVICE_USER = "10.77.0.3"
FLOODERS = ["10.77.1.%d" % n for n in range(1, 41)]
FLOOD_BURST = 26  # rounds sent at once: 1040 sessions, just above the total the program keeps
FLOOD_ROUNDS_PER_SECOND = 3  # then 120 new sessions a second: 1200 within the 10 s a silent one lasts
TOO_MANY = "(too many awaiting login)"
PLACE_TAKEN = "Packet session ended for a new one"
REFUSED = "Packet session refused"
SESSION_TIMEOUT = "Connection Receive Timeouts (UDP)"


def add_addresses(addresses):
    """Adds each address (/32) to `lo`, in one call of `ip`."""
    batch = "".join("address add %s/32 dev lo\n" % address for address in addresses)
    result = subprocess.run(["ip", "-batch", "-"], input=batch, text=True, capture_output=True, timeout=20)
    check(result.returncode == 0, "ip could not add the addresses: %s" % result.stderr.strip())


def start_program(program, work, addresses):
    add_addresses(addresses)
    prog = Program(program, work)
    wait_until(lambda: udp_bound(UDP_PORT), 10, "UDP %d bound" % UDP_PORT)
    return prog


def datagram_monitor_guesser(stop_event):
    """Wrong passwords over a message-packet session, each sent once the last one was acknowledged."""
    guess = 0
    while not stop_event.is_set():
        conversation = datagram_peer.DatagramConversation("127.0.0.1", UDP_PORT, source=GUESSER)
        while not stop_event.is_set() and not conversation.closed:
            guess += 1
            conversation.send(identification("anna", "guess%d" % guess))
            if not conversation.flush(time.monotonic() + 5):
                break
            conversation.documents.clear()
        conversation.close()


def stream_device_guesser(stop_event):
    """Device configurations with wrong passwords over a packet stream, about seven a second (a
    conversation that sends more than 20 refused unchecked within a second is closed; a new one is
    started then)."""
    guess = 0
    while not stop_event.is_set():
        try:
            device = media_relay.StreamDevice(UDP_PORT, GUESSER, timeout=5)
        except Failure:
            continue
        while not stop_event.is_set() and not device.closed:
            guess += 1
            device.send_xml(device_configuration("guess%d" % guess))
            device.poll(0.15)
            device.texts.clear()
        device.close()


def flood_sessions(stop_event):
    """Single opening datagrams from every flooding address, each from a new port: FLOOD_BURST rounds at
    once (one datagram of each address a round), then FLOOD_ROUNDS_PER_SECOND rounds a second, which
    opens sessions faster than those that stay silent end."""
    rounds = 0
    next_round = time.monotonic()
    while not stop_event.is_set():
        for address in FLOODERS:
            open_session(address)
        rounds += 1
        if rounds >= FLOOD_BURST:
            next_round += 1.0 / FLOOD_ROUNDS_PER_SECOND
            # Slept, not waited on the event: its waits at this rate can keep the event's setter waiting.
            time.sleep(max(0.0, next_round - time.monotonic()))
        else:
            next_round = time.monotonic()


def monitor_logs_in(source):
    """A monitor of `source` logs in over message packets; returns its conversation (Failure when it
    was not accepted within LOGIN_WAIT)."""
    started = time.monotonic()
    conversation = datagram_peer.DatagramConversation("127.0.0.1", UDP_PORT, source=source)
    monitor_peer.TIMEOUT = LOGIN_WAIT
    monitor_id = datagram_peer.login(conversation, "anna", "annapw")
    took = time.monotonic() - started
    print("a monitor of %s over message packets: %s after %.2f s"
          % (source, "logged in" if monitor_id else "not logged in", took), flush=True)
    check(monitor_id is not None and took < LOGIN_WAIT,
          "the monitor of %s did not log in within %.0f s" % (source, LOGIN_WAIT))
    return conversation


def device_logs_in(source, work):
    """Device 2001 of `source` logs in over a packet stream, sending its configuration each second
    until it is listed; returns its stream (Failure when it was not listed within LOGIN_WAIT)."""
    started = time.monotonic()
    device = media_relay.StreamDevice(UDP_PORT, source, timeout=LOGIN_WAIT)
    while DEVICE_LISTED not in events_history(work):
        check(time.monotonic() - started < LOGIN_WAIT,
              "the device of %s was not listed within %.0f s" % (source, LOGIN_WAIT))
        device.send_xml(device_configuration("devpw"))
        device.poll(1.0)
    print("a device of %s over a packet stream: listed after %.2f s" % (source, time.monotonic() - started),
          flush=True)
    return device


def decided(prog):
    return prog.count(REJECTION) + prog.count(DEVICE_REJECTION)


def logins(program, work):
    prog = start_program(program, work, [GUESSER, MONITOR_USER, DEVICE_USER])
    attack = Attackers(0, None, [datagram_monitor_guesser] * 10 + [stream_device_guesser] * 10)
    started = time.monotonic()
    try:
        # 15 failures space the guessing address's decisions more than a second apart.
        wait_until(lambda: decided(prog) >= 15, 30, "15 guesses decided")
        print("15 guesses decided after %.1f s" % (time.monotonic() - started), flush=True)
        monitor = monitor_logs_in(MONITOR_USER)
        device = device_logs_in(DEVICE_USER, work)
    finally:
        attack.end()
    seconds = time.monotonic() - started
    guesses = decided(prog)
    print("20 datagram conversations of one address guessing for %.1f s: %d guesses decided" % (seconds, guesses),
          flush=True)
    check(guesses <= 20 + seconds, "%d guesses decided in %.1f s: the guessing address was not paced"
          % (guesses, seconds))
    monitor.close()
    device.close()
    prog.finish()


def sessions(program, work):
    prog = start_program(program, work, FLOODERS + [MONITOR_USER, DEVICE_USER])
    attack = Attackers(0, None, [flood_sessions])
    started = time.monotonic()
    try:
        wait_until(lambda: prog.count(TOO_MANY) > 0, 20, "the sessions awaiting a login at their total")
        print("the sessions awaiting a login were at their total after %.1f s" % (time.monotonic() - started),
              flush=True)
        monitor = monitor_logs_in(MONITOR_USER)
        device = device_logs_in(DEVICE_USER, work)
    finally:
        attack.end()
    stopped = time.monotonic()
    print("%.1f s of flood: %d sessions begun, places taken logged %d times, refusals logged %d times"
          % (stopped - started, prog.count(SESSION_BEGINS), prog.count(PLACE_TAKEN), prog.count(REFUSED)),
          flush=True)
    check(prog.count(PLACE_TAKEN) == 1, "the places taken were logged %d times" % prog.count(PLACE_TAKEN))
    check(prog.count(REFUSED) <= 1, "the refusals were logged %d times" % prog.count(REFUSED))
    # The flood's sessions sent nothing after their opening datagram: they end soon (each logs its
    # timeout), not a whole timeout later.
    wait_until(lambda: prog.count(SESSION_TIMEOUT) >= 300, 12, "the flood's sessions ending")
    print("%d of the flood's sessions ended within %.1f s of its end"
          % (prog.count(SESSION_TIMEOUT), time.monotonic() - stopped), flush=True)
    # The monitor that logged in during the flood is still served.
    monitor.send(monitor_peer.PING)
    pong, _ = monitor.until(monitor_peer.is_pong)
    check(bool(pong), "the monitor that logged in during the flood was not answered")
    monitor.close()
    device.close()
    prog.finish()


VARIANTS = {"logins": logins, "sessions": sessions}


def body():
    program, work, variant = sys.argv[1], sys.argv[2], sys.argv[3]
    VARIANTS[variant](program, work)


if __name__ == "__main__":
    main(body)
