"""The running program's HTTP against curl and raw sockets: a Range past the end of a stored file is
answered 416 with "Content-Range: bytes */LEN"; a request of HTTP/1.0 or with "Connection: close"
ends with the connection closed right after its reply (a streamed file included), while HTTP/1.1 and
HTTP/1.0 with keep-alive stay open for the next request; a URL that decodes to line breaks and NUL
bytes leaves exactly one log line, with the bytes escaped.

Usage: http_conformance.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import socket
import subprocess
import sys
import time

from programtest import Failure, OutputReader, check, main, program_env, run, stop, tcp_listening, wait_until

DESCRIPTION = ('<?xml version="1.0"?><qvx:MediaFileDescription xmlns:qvx="urn:qvx">'
               '<qvx:DeviceID>0</qvx:DeviceID></qvx:MediaFileDescription>')
BASE = "http://127.0.0.1:12654"
FILE = "/Recordings/20240506_090507_1.flv"
SIZE = 3 << 20


def curl(*arguments):
    return run(["curl", "-s", "-m", "20", "--path-as-is"] + list(arguments), timeout=30)


def split_reply(data):
    """(status line, header dict with lower-case names, body) of one reply."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return lines[0], fields, body


def exchange(request):
    """Sends `request` on a new connection and reads until EOF, which must come within 3 s."""
    sock = socket.create_connection(("127.0.0.1", 12654), timeout=5)
    sock.sendall(request)
    return read_to_eof(sock, request)


def read_to_eof(sock, request):
    data = b""
    deadline = time.monotonic() + 3
    while True:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            raise Failure("no EOF 3 s after %r (read %d bytes)" % (request[:60], len(data)))
        if not chunk:
            break
        data += chunk
    sock.close()
    return data


def read_one_reply(sock, request):
    """One reply framed by its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data or len(split_reply(data)[2]) < int(split_reply(data)[1]["content-length"]):
        chunk = sock.recv(65536)
        check(chunk, "closed early after %r: %r" % (request[:60], data[:200]))
        data += chunk
    return data


def check_ranges(payload):
    for arguments, what in ((["-r", "%d-" % SIZE], "the first byte after the end"),
                            (["-r", "%d-%d" % (SIZE + 100, SIZE + 200)], "bytes past the end"),
                            (["-I", "-r", "%d-" % (SIZE * 2)], "HEAD past the end")):
        reply = curl("-i", *arguments, BASE + FILE).stdout
        check(reply.startswith("HTTP/1.1 416 "), "%s answered %r" % (what, reply[:200]))
        check("\nContent-Range: bytes */%d\n" % SIZE in reply.replace("\r", ""), "%s: no unsatisfied range %r" % (what, reply))
    reply = exchange(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=%d-\r\nConnection: close\r\n\r\n"
                      % (FILE, SIZE - 10)).encode())
    status, fields, body = split_reply(reply)
    check(status.startswith("HTTP/1.1 206 ") and body == payload[-10:], "the last ten bytes: %r" % reply[:300])


def check_persistence(payload, output):
    reply = exchange(b"GET / HTTP/1.0\r\n\r\n")
    check(reply.startswith(b"HTTP/1.1 200 "), "HTTP/1.0 status page: %r" % reply[:100])
    _, fields, body = split_reply(reply)
    check(len(body) == int(fields["content-length"]), "HTTP/1.0 status page cut short")

    reply = exchange(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    check(reply.startswith(b"HTTP/1.1 200 "), "Connection: close: %r" % reply[:100])
    reply = exchange(b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n")
    check(reply.endswith(b"\r\n\r\n"), "HEAD with close sent a body: %r" % reply[-40:])
    reply = exchange(b"GET /no/such/page HTTP/1.0\r\n\r\n")
    check(reply.startswith(b"HTTP/1.1 404 "), "HTTP/1.0 404: %r" % reply[:100])

    # A stored file streamed by its agent: whole, then EOF.
    reply = exchange(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % FILE).encode())
    _, fields, body = split_reply(reply)
    check(body == payload, "HTTP/1.0 download: %d of %d bytes" % (len(body), len(payload)))
    check(fields.get("connection") == "close", "the closing download says %r" % fields.get("connection"))
    reply = exchange(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=100-\r\nConnection: close\r\n\r\n"
                      % FILE).encode())
    _, fields, body = split_reply(reply)
    check(body == payload[100:], "ranged download with close: %d bytes" % len(body))

    # A pipelined request after the one that asked to close is not answered.
    reply = exchange(b"GET / HTTP/1.0\r\n\r\nGET /fcs/ident HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    check(reply.count(b"HTTP/1.1 ") == 1, "a request after the close was answered: %r" % reply)

    # Persistent connections stay: HTTP/1.1 by default, HTTP/1.0 when it asks for keep-alive.
    for request in (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"):
        sock = socket.create_connection(("127.0.0.1", 12654), timeout=5)
        sock.sendall(request)
        read_one_reply(sock, request)
        sock.settimeout(1.5)
        try:
            check(sock.recv(1) != b"", "closed after %r though it did not ask for it" % request)
        except socket.timeout:
            pass
        second = b"GET /fcs/ident HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
        sock.sendall(second)
        rest = read_to_eof(sock, second)
        check(b"<fcs>" in rest, "the second request on a kept connection: %r" % rest[:200])


def check_log_forging(output):
    output.wait_for("Config: ", 10)
    start = len(output.text)
    forged = "Access file not found Path=\"qvx.xml\""
    for path in ("/Recordings/a%0d%0a" + forged.replace(" ", "%20").replace('"', "%22") + ".flv",
                 "/Recordings/b%0a" + forged.replace(" ", "%20").replace('"', "%22") + "/c.flv",
                 "/Recordings/n%00ul%00/c.flv"):
        code = curl("-o", "/dev/null", "-w", "%{http_code}", BASE + path).stdout
        check(code == "404", "%s answered %s" % (path, code))
    output.wait_for('Query="/Recordings/n%00ul%00/c.flv"', 10, start)
    lines = output.text[start:].split("\n")
    forged_lines = [line for line in lines if "Access file not found" in line]
    check(not [line for line in forged_lines if line.startswith("Access file not found")],
          "a forged line: %r" % forged_lines)
    decoded = [line for line in forged_lines if "\\x0D\\x0A" in line or "\\x0A" in line]
    check(len(decoded) == 2, "the decoded names are not escaped on one line each: %r" % forged_lines)
    check("\x00" not in output.text and "\\x00" in output.text[start:], "a NUL in the log: %r" % lines)


def body():
    program, work = sys.argv[1], sys.argv[2]
    data = os.path.join(work, "data")
    recordings = os.path.join(data, "Recordings")
    os.makedirs(recordings, exist_ok=True)
    payload = os.urandom(SIZE)
    with open(os.path.join(data, FILE.lstrip("/")), "wb") as f:
        f.write(payload)
    with open(os.path.join(recordings, "20240506_090507_1.mfd"), "w") as f:
        f.write(DESCRIPTION)
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data], stdout=subprocess.PIPE,
                               stderr=sys.stderr, env=program_env())
    output = OutputReader(process.stdout.fileno())
    try:
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        check_ranges(payload)
        check_persistence(payload, output)
        check_log_forging(output)
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
