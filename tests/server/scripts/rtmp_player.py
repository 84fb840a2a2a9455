#!/usr/bin/env python3
"""An RTMP player of its own, from the published RTMP and AMF0 formats, on loopback.

    rtmp_player.py PORT SCRIPT

SCRIPT is a ";"-separated list of steps: "connect", "createStream", "winack", "getStreamLength",
"unknown", "play3" (play with only three values), "play:NAME". After the handshake each step is sent
and the answers that arrive within 0.5 s are printed, one line per message: "cmd NAME TXN [CODE]" for
AMF0 commands (CODE from an object's "code"), "ctl TYPE" for control messages. Every wait is bounded."""
import socket
import struct
import sys
import time


def s(text):
    b = text.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def n(value):
    return b"\x00" + struct.pack(">d", value)


NULL = b"\x05"


def obj(pairs):
    out = b"\x03"
    for k, v in pairs:
        out += struct.pack(">H", len(k)) + k.encode() + v
    return out + b"\x00\x00\x09"


def message(csid, mtype, msid, body):
    out = bytes([csid]) + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] + bytes([mtype]) + struct.pack("<I", msid)
    for i in range(0, len(body), 128):
        if i:
            out += bytes([0xC0 | csid])
        out += body[i:i + 128]
    return out


def decode(data, pos):
    t = data[pos]
    pos += 1
    if t == 0:
        return struct.unpack(">d", data[pos:pos + 8])[0], pos + 8
    if t == 1:
        return data[pos] != 0, pos + 1
    if t == 2:
        length = struct.unpack(">H", data[pos:pos + 2])[0]
        return data[pos + 2:pos + 2 + length].decode(), pos + 2 + length
    if t in (3, 8):
        if t == 8:
            pos += 4
        result = {}
        while True:
            length = struct.unpack(">H", data[pos:pos + 2])[0]
            pos += 2
            if length == 0 and data[pos] == 9:
                return result, pos + 1
            key = data[pos:pos + length].decode()
            result[key], pos = decode(data, pos + length)
    if t in (5, 6):
        return None, pos
    raise ValueError("type %d" % t)


class Reader:
    def __init__(self, sock):
        self.sock, self.buf, self.chunk, self.last = sock, b"", 128, {}

    def need(self, count, deadline):
        while len(self.buf) < count:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data

    def take(self, count, deadline):
        self.need(count, deadline)
        out, self.buf = self.buf[:count], self.buf[count:]
        return out

    def messages(self, seconds):
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                b0 = self.take(1, deadline)[0]
                fmt, csid = b0 >> 6, b0 & 63
                header = self.take([11, 7, 3, 0][fmt], deadline)
                last = self.last.get(csid, [0, 0, 0])
                if fmt <= 1:
                    last = [struct.unpack(">I", b"\x00" + header[3:6])[0], header[6], 0]
                if fmt == 0:
                    last[2] = struct.unpack("<I", header[7:11])[0]
                self.last[csid] = last
                length, mtype = last[0], last[1]
                body = b""
                while len(body) < length:
                    if body:
                        self.take(1, deadline)
                    body += self.take(min(self.chunk, length - len(body)), deadline)
                if mtype == 1:
                    self.chunk = struct.unpack(">I", body)[0]
                yield mtype, body
        except (socket.timeout, EOFError):
            return


def main(argv):
    port, steps = int(argv[0]), argv[1].split(";")
    sock = socket.create_connection(("127.0.0.1", port), 5)
    sock.sendall(b"\x03" + bytes(1536))
    reader = Reader(sock)
    deadline = time.monotonic() + 5
    reader.take(1 + 2 * 1536, deadline)
    sock.sendall(bytes(1536))
    bodies = {
        "connect": message(3, 20, 0, s("connect") + n(1) + obj([("app", s("live"))])),
        "createStream": message(3, 20, 0, s("createStream") + n(2) + NULL),
        "winack": message(2, 5, 0, struct.pack(">I", 2500000)),
        "getStreamLength": message(8, 20, 1, s("getStreamLength") + n(3) + NULL + s("x")),
        "unknown": message(3, 20, 0, s("_checkbw") + n(7) + NULL),
        "play3": message(8, 20, 1, s("play") + n(4) + NULL),
    }
    for step in steps:
        if step.startswith("play:"):
            sock.sendall(message(8, 20, 1, s("play") + n(5) + NULL + s(step[5:])))
        else:
            sock.sendall(bodies[step])
        print("step", step, flush=True)
        for mtype, body in reader.messages(0.5):
            if mtype in (18, 20):
                values, pos = [], 0
                while pos < len(body):
                    value, pos = decode(body, pos)
                    values.append(value)
                code = next((v.get("code") for v in values if isinstance(v, dict) and "code" in v), "")
                txn = values[1] if len(values) > 1 and isinstance(values[1], float) else ""
                print("cmd", values[0], txn, code, flush=True)
            else:
                print("ctl", mtype, body.hex(), flush=True)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
