"""The running program's TLS server against raw TLS records from Python: a second ClientHello during
the handshake (after the server's flight, or in the same record as the first) is answered with the
fatal alert unexpected_message before the connection closes; a well-formed handshake start still gets
the server's flight.

Usage: tls_alerts.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import socket
import struct
import subprocess
import sys
import time

from programtest import Failure, check, main, program_env, stop, tcp_listening, wait_until

ALERT = 21
HANDSHAKE = 22
UNEXPECTED_MESSAGE = 10


def client_hello(version=(3, 1)):
    random = os.urandom(32)
    suites = struct.pack(">HHH", 0x002F, 0x000A, 0x0035)
    body = bytes(version) + random + b"\x00" + struct.pack(">H", len(suites)) + suites + b"\x01\x00"
    return b"\x01" + struct.pack(">I", len(body))[1:] + body


def record(content_type, payload, version=(3, 1)):
    return bytes([content_type]) + bytes(version) + struct.pack(">H", len(payload)) + payload


def read_records(sock, until_eof, seconds=3):
    """Records read until EOF (`until_eof`) or until a ServerHelloDone arrived; Failure on timeout."""
    data = b""
    records = []
    deadline = time.monotonic() + seconds
    while True:
        while len(data) >= 5 and len(data) >= 5 + struct.unpack(">H", data[3:5])[0]:
            length = struct.unpack(">H", data[3:5])[0]
            records.append((data[0], data[5:5 + length]))
            data = data[5 + length:]
        if not until_eof and any(t == HANDSHAKE and b"\x0e\x00\x00\x00" in p for t, p in records):
            return records
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise Failure("timed out; records so far: %r" % [(t, p[:8]) for t, p in records])
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            check(until_eof, "the server closed during its flight")
            return records
        data += chunk


def check_second_hello_after_flight():
    sock = socket.create_connection(("127.0.0.1", 12654), timeout=5)
    sock.sendall(record(HANDSHAKE, client_hello()))
    flight = read_records(sock, False)
    check(flight[0][0] == HANDSHAKE and flight[0][1][0] == 2, "no ServerHello: %r" % flight[:1])
    sock.sendall(record(HANDSHAKE, client_hello()))
    answer = read_records(sock, True)
    check(answer == [(ALERT, bytes([2, UNEXPECTED_MESSAGE]))],
          "a second ClientHello after the flight got %r, not the fatal unexpected_message alert" % answer)


def check_two_hellos_in_one_record():
    sock = socket.create_connection(("127.0.0.1", 12654), timeout=5)
    sock.sendall(record(HANDSHAKE, client_hello() + client_hello()))
    answer = read_records(sock, True)
    check(answer and answer[-1] == (ALERT, bytes([2, UNEXPECTED_MESSAGE])),
          "two ClientHellos in one record got %r" % [(t, p[:8]) for t, p in answer])


def body():
    program, work = sys.argv[1], sys.argv[2]
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data")],
                               stdout=subprocess.DEVNULL, stderr=sys.stderr, env=program_env())
    try:
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        check_second_hello_after_flight()
        check_two_hellos_in_one_record()
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


if __name__ == "__main__":
    main(body)
