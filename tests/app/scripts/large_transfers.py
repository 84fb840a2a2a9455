"""A 200 MiB stored file leaves the running program whole and after a cut, over HTTP and in binary
blocks, while a second instance is connected to it as its remote server's device.

The first instance runs the relay server on the well-known ports with the file in its recordings
folder (random bytes from a seeded generator, with a description that names no device); the second
finds the ports taken and connects to the first. Then:
  - curl downloads the file whole over HTTP;
  - a client reads part of the HTTP body and drops the connection (the serving instance logs the
    upload's end); curl resumes the partial file with a Range request ("-C -");
  - a monitor asks for the file with "Request File Content" and takes it in binary blocks (checking
    each block's CRC-32 and acknowledging it) to the end;
  - a monitor drops its conversation part way; a new conversation asks for the rest from the first
    byte that did not arrive.
Every copy is written under a temporary name and renamed to its final name only once it is whole, and
must equal the stored file (SHA-256). The serving instance's peak resident memory stays below the
file's size plus a margin and grows by less than that margin during the transfers; both instances
end with exit code 0.

Usage: large_transfers.py PROGRAM WORKDIR [SIZE_MIB] (run inside a fresh network namespace)."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
import zlib

from programtest import (drain, OutputReader, check, main, peak_kb, program_env, run, sha256_of, stop,
                         tcp_established_to, tcp_listening, wait_until, write_random_file)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import monitor_peer  # noqa: E402

MIB = 1 << 20
SEED = 20240506
PORT = 12654
BASE = "http://127.0.0.1:%d" % PORT
NAME = "20240506_090507_1.flv"
DESCRIPTION = ('<?xml version="1.0"?><qvx:MediaFileDescription xmlns:qvx="urn:qvx">'
               '<qvx:DeviceID>0</qvx:DeviceID></qvx:MediaFileDescription>')
ACCESS = ("<Access DefaultLevel='3' AcceptUnknownUsers='false'>"
          "<User Name='fetcher' Password='secret' Level='6'/></Access>")
TRANSFER_WAIT = 100.0   # one whole transfer, under sanitizers on a loaded machine
QUIET_WAIT = 30.0       # no block at all for this long ends a binary transfer as failed
MEMORY_MARGIN_KB = 64 * 1024  # growth of the serving instance's peak resident memory allowed
# Under AddressSanitizer freed memory is held back (256 MiB by default) before it is used again, which
# would hide what the program itself keeps; a small hold-back keeps the peak about the program.
QUARANTINE = "quarantine_size_mb=8"


def finish(temporary, final, expected, what):
    """The copy under its temporary name must be whole; only then does it get its final name."""
    check(not os.path.exists(final), "%s: a file under the final name before the copy was whole" % what)
    check(sha256_of(temporary) == expected, "%s: the copy differs from the stored file" % what)
    os.rename(temporary, final)
    print("%s: byte-identical" % what, flush=True)


# ---- HTTP ----

def http_whole(work, expected, size):
    temporary, final = os.path.join(work, "http.part"), os.path.join(work, "http.bin")
    started = time.monotonic()
    result = run(["curl", "-s", "-S", "-m", str(int(TRANSFER_WAIT)), "-o", temporary, BASE + "/Recordings/" + NAME],
                 timeout=TRANSFER_WAIT + 10)
    check(result.returncode == 0, "HTTP download failed: %s" % result.stderr)
    check(os.path.getsize(temporary) == size, "HTTP download has %d bytes" % os.path.getsize(temporary))
    finish(temporary, final, expected, "HTTP whole (%.1f s)" % (time.monotonic() - started))
    os.remove(final)


def http_cut_then_resume(work, expected, size, cut):
    """Reads the reply's header and `cut` bytes of its body, then drops the connection."""
    temporary, final = os.path.join(work, "http-cut.part"), os.path.join(work, "http-cut.bin")
    request = ("GET /Recordings/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % NAME).encode()
    received = bytearray()
    deadline = time.monotonic() + TRANSFER_WAIT
    with socket.create_connection(("127.0.0.1", PORT), timeout=QUIET_WAIT) as sock:
        sock.sendall(request)
        while b"\r\n\r\n" not in received:
            check(time.monotonic() < deadline and len(received) < 4096, "no HTTP header")
            chunk = sock.recv(65536)
            check(chunk, "the server closed before its header")
            received += chunk
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 200 OK"), "header: %r" % head)
        check(b"Content-Length: %d\r\n" % size in head + b"\r\n", "header: %r" % head)
        with open(temporary, "wb") as f:
            f.write(body[:cut])
            have = min(len(body), cut)
            while have < cut:
                check(time.monotonic() < deadline, "the first %d bytes did not come" % cut)
                chunk = sock.recv(min(262144, cut - have))
                check(chunk, "the server closed after %d bytes" % have)
                f.write(chunk)
                have += len(chunk)
        # Closing with unread data makes the kernel reset the connection: the server sees a cut, not
        # a polite end.
    check(os.path.getsize(temporary) == cut, "partial copy has %d bytes" % os.path.getsize(temporary))
    check(not os.path.exists(final), "a file under the final name after the cut")
    result = run(["curl", "-s", "-S", "-m", str(int(TRANSFER_WAIT)), "-C", "-", "-o", temporary,
                  BASE + "/Recordings/" + NAME], timeout=TRANSFER_WAIT + 10)
    check(result.returncode == 0, "HTTP resume failed: %s" % result.stderr)
    finish(temporary, final, expected, "HTTP cut at %d MiB and resumed" % (cut // MIB))
    os.remove(final)


# ---- Binary blocks ----

def packet_header(packet_type):
    return b"QVX" + struct.pack("<BB", packet_type, 2)


def content_command(device, position, token):
    return binary_peer.xml(
        '<qvx:CaptureDeviceCommand qvx:Type="Request File Content" qvx:DeviceID="%d">'
        '<qvx:MachineRole>Local</qvx:MachineRole><qvx:StorageSource>Recording</qvx:StorageSource>'
        '<qvx:Directory></qvx:Directory><qvx:Name>%s</qvx:Name><qvx:Position>%d</qvx:Position>'
        '<qvx:Size>0</qvx:Size><qvx:ReceiveToken>%d</qvx:ReceiveToken></qvx:CaptureDeviceCommand>'
        % (device, NAME, position, token))


class BlockFetch:
    """One conversation that takes the file from `first` on in blocks, writing each at its offset into
    an open file. `frontier` is the first byte not yet received (every byte below it arrived)."""

    def __init__(self, out, first, size):
        self.out = out
        self.frontier = first
        self.size = size
        self.ahead = {}  # offset -> length of blocks received beyond the frontier
        self.blocks = 0
        self.crc_errors = 0
        self.file_end = False

    def take(self, offset, payload):
        if offset < self.frontier or offset in self.ahead or offset + len(payload) > self.size:
            return
        self.out.seek(offset)
        self.out.write(payload)
        self.ahead[offset] = len(payload)
        while self.frontier in self.ahead:
            self.frontier += self.ahead.pop(self.frontier)

    def run(self, device, token, stop_at):
        """Returns once the frontier reaches `stop_at` (the conversation is then dropped), the server
        ends the transfer, or no block came for QUIET_WAIT seconds (Failure)."""
        peer = binary_peer.FramePeer(PORT)
        try:
            peer.send(monitor_peer.identification("fetcher", "secret"))
            peer.send(monitor_peer.PING)
            login_deadline = time.monotonic() + QUIET_WAIT
            while True:
                body = peer.next_body(login_deadline)
                check(body is not None, "the monitor's ping was not answered")
                if not body.startswith(b"QVX") and monitor_peer.is_pong(
                        binary_peer.text_of(body).decode("utf-8", "replace")):
                    break
            peer.send(content_command(device, self.frontier, token))
            overall = time.monotonic() + TRANSFER_WAIT
            transfer_device = device
            while self.frontier < stop_at:
                body = peer.next_body(min(overall, time.monotonic() + QUIET_WAIT))
                check(body is not None, "no block for %d s at offset %d (%d blocks, %d CRC errors)"
                      % (QUIET_WAIT, self.frontier, self.blocks, self.crc_errors))
                if not body.startswith(b"QVX") or len(body) < 9:
                    continue
                kind = body[3]
                if kind == 15:
                    count = struct.unpack_from("<I", body, 5)[0]
                    at = 9 + 4 * count
                    total, transfer_device, transfer, offset, crc, length = struct.unpack_from("<QIIQII", body, at)
                    check(total == self.size, "a block names the total size %d" % total)
                    payload = body[at + 32:at + 32 + length]
                elif kind == 14:
                    transfer, offset, crc, length = struct.unpack_from("<IQII", body, 5)
                    payload = body[25:25 + length]
                elif kind == 22:
                    self.file_end = True
                    return
                elif kind in (23, 24):
                    # All blocks of this request went out: ask for the rest from the first missing byte.
                    peer.send(packet_header(33) + struct.pack("<IIIQQ", 0, transfer_device, token, self.frontier, 0))
                    continue
                else:
                    continue
                self.blocks += 1
                if len(payload) != length or zlib.crc32(payload) != crc:
                    self.crc_errors += 1
                    continue
                if length == 0:
                    continue
                self.take(offset, payload)
                peer.send(packet_header(37) + struct.pack("<IIIQ", 0, transfer_device, transfer, offset))
        finally:
            peer.close()


def binary_fetch(work, expected, size, device, cut):
    """Takes the whole file in blocks; with `cut`, drops the first conversation once `cut` bytes
    arrived and takes the rest on a new one from the first missing byte."""
    what = "binary blocks" + (" cut at %d MiB and resumed" % (cut // MIB) if cut else "")
    stem = "blocks-cut" if cut else "blocks"
    temporary, final = os.path.join(work, stem + ".part"), os.path.join(work, stem + ".bin")
    started = time.monotonic()
    with open(temporary, "wb") as out:
        fetch = BlockFetch(out, 0, size)
        if cut:
            fetch.run(device, 41, cut)
            check(not fetch.file_end, "the server ended the first conversation's transfer")
            check(fetch.frontier < size, "the cut came after the whole file")
            check(not os.path.exists(final), "a file under the final name after the cut")
            resumed = BlockFetch(out, fetch.frontier, size)
            resumed.run(device, 42, size)
            fetch = resumed
        else:
            fetch.run(device, 40, size)
        check(not fetch.file_end, "the server ended the transfer at %d" % fetch.frontier)
        check(fetch.crc_errors == 0, "%d blocks with a wrong CRC-32" % fetch.crc_errors)
    finish(temporary, final, expected, "%s (%.1f s)" % (what, time.monotonic() - started))
    os.remove(final)


def instance_env():
    asan = os.environ.get("ASAN_OPTIONS", "")
    return program_env({"ASAN_OPTIONS": asan + ":" + QUARANTINE if asan else QUARANTINE})


def start(program, data_root, access):
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data_root, "--access-file", access],
                               stdout=subprocess.PIPE, stderr=sys.stderr, env=instance_env())
    return process, OutputReader(process.stdout.fileno())


def body():
    program, work = sys.argv[1], sys.argv[2]
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) * MIB
    cut = size // 4
    recordings = os.path.join(work, "first", "Recordings")
    os.makedirs(recordings)
    expected = write_random_file(os.path.join(recordings, NAME), size, SEED)
    with open(os.path.join(recordings, NAME[:-4] + ".mfd"), "w") as f:
        f.write(DESCRIPTION)
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)
    copies = os.path.join(work, "copies")
    os.makedirs(copies)

    first, first_out = start(program, os.path.join(work, "first"), access)
    second = None
    try:
        end = first_out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")
        check("Local Server" in first_out.text[:end], "the first instance is not in Local Server mode")
        found = re.search(r"Device ID: (\d+)", first_out.text[:end])
        check(found is not None, "no device id line")
        device = int(found.group(1))
        wait_until(lambda: tcp_listening(PORT), 10, "TCP 12654 listening")
        second, second_out = start(program, os.path.join(work, "second"), access)
        end = second_out.wait_for("Config: ")
        check("Remote Server" in second_out.text[:end], "the second instance did not fall back to Remote Server")
        wait_until(lambda: tcp_established_to(PORT), 15, "the second instance connected to the first")
        drain(first_out)
        drain(second_out)
        baseline = peak_kb(first.pid)

        http_whole(copies, expected, size)
        print("  peak now %d MiB" % (peak_kb(first.pid) // 1024), flush=True)
        # A dropped connection is noticed: its upload agent logs the end and is retired.
        def terminations():
            return first_out.text.count("File upload connection terminated")

        before = terminations()
        http_cut_then_resume(copies, expected, size, cut)
        wait_until(lambda: terminations() > before, QUIET_WAIT, "the serving instance noticing the HTTP cut")
        print("  peak now %d MiB" % (peak_kb(first.pid) // 1024), flush=True)
        binary_fetch(copies, expected, size, device, 0)
        print("  peak now %d MiB" % (peak_kb(first.pid) // 1024), flush=True)
        before = terminations()
        binary_fetch(copies, expected, size, device, cut)
        wait_until(lambda: terminations() > before, QUIET_WAIT,
                   "the serving instance noticing the dropped conversation")
        print("  peak now %d MiB" % (peak_kb(first.pid) // 1024), flush=True)

        peak = peak_kb(first.pid)
        print("serving instance peak resident memory: %d MiB (%d MiB before the transfers)"
              % (peak // 1024, baseline // 1024), flush=True)
        check(0 < peak < size // 1024 + MEMORY_MARGIN_KB and peak - baseline < MEMORY_MARGIN_KB,
              "peak resident memory %d kB, %d kB before the transfers" % (peak, baseline))
        check(first.poll() is None and second.poll() is None, "an instance ended during the transfers")
        check(stop(second, signal.SIGINT, 20) == 0, "the second instance did not exit with 0")
        second = None
        check(stop(first, signal.SIGTERM, 20) == 0, "the first instance did not exit with 0")
        first = None
    finally:
        for process in (second, first):
            if process is not None:
                process.kill()
                process.wait()


main(body)
