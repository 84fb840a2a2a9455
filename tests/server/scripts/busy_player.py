#!/usr/bin/env python3
"""A player that keeps talking while it watches: it reads a guest stream of the relay server and, all
the while, sends requests the server answers on the same connection. Every byte it receives must
belong to a well-formed message; the answers must come in order and none may be missing.

    busy_player.py rtsp PORT URL STOP     RTSP interleaved on TCP; GET_PARAMETER and OPTIONS keep-alives
    busy_player.py rtmp PORT NAME STOP    RTMP; window acknowledgement sizes (answered with onBWDone)
                                          and an unknown command (answered with "_result")

The player reads through a small receive buffer, pauses its reading for a while once the media
starts (the server's queues fill meanwhile) and goes on asking all the time. Once the file STOP exists it asks nothing
more, and when every request is answered it creates STOP + ".quiet" (so that the server, closing the
conversation, finds no unread request, which would reset the connection and lose what it still had to
send). It reads until the server closes the connection (at most 90 s) and prints one line: "ok ..."
with its counts, or "malformed WHAT" at the first byte that belongs to no message."""
import os
import select
import socket
import struct
import sys
import time

REQUEST_INTERVAL_S = 0.004
READ_SIZE = 4096        # bytes per read, and a pause after each: at most about 1 MB/s
READ_PAUSE_S = 0.004
STALL_S = 1.0           # no reading for this long once the media starts: the server's queues fill
LIMIT_S = 90


class Malformed(Exception):
    pass


class NotYet(Exception):
    """The bytes of the next message have not all arrived."""


class Stream:
    """The bytes received and not parsed yet. Parsing never waits: a message that has not fully
    arrived raises NotYet and is parsed again, whole, after the next read."""

    def __init__(self, sock):
        self.sock, self.buf, self.closed, self.stall_until = sock, b"", False, None

    def stall(self):
        """Stops reading for STALL_S (once)."""
        if self.stall_until is None:
            self.stall_until = time.monotonic() + STALL_S

    def fill(self, timeout):
        """Reads what arrives within `timeout` seconds (nothing while stalled)."""
        if self.closed:
            return
        if self.stall_until is not None and time.monotonic() < self.stall_until:
            time.sleep(max(0.0, min(timeout, self.stall_until - time.monotonic())))
            return
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return
        data = self.sock.recv(READ_SIZE)
        if not data:
            self.closed = True
            return
        self.buf += data
        time.sleep(READ_PAUSE_S)

    def take(self, count):
        if len(self.buf) < count:
            raise NotYet
        out, self.buf = self.buf[:count], self.buf[count:]
        return out


def parse_all(stream, parse, save, restore):
    """Parses and returns every whole message that has arrived."""
    out = []
    while True:
        state = save()
        try:
            out.append(parse())
        except NotYet:
            restore(state)
            return out


def wait_for(stream, parse, save, restore, deadline):
    """Reads until one whole message has arrived and returns it."""
    while time.monotonic() < deadline:
        got = parse_all_one(stream, parse, save, restore)
        if got is not None:
            return got
        if stream.closed:
            raise EOFError
        stream.fill(0.05)
    raise EOFError


def parse_all_one(stream, parse, save, restore):
    state = save()
    try:
        return parse()
    except NotYet:
        restore(state)
        return None


class Quiet:
    """The stop file's watcher: whether to ask more, and the ".quiet" mark once all is answered."""

    def __init__(self, path):
        self.path, self.stopped, self.marked = path, False, False

    def may_ask(self, outstanding):
        if not self.stopped and os.path.exists(self.path):
            self.stopped = True
        if self.stopped and outstanding == 0 and not self.marked:
            self.marked = True
            open(self.path + ".quiet", "w").close()
        return not self.stopped


# ---- RTSP ----

def rtsp_head(stream):
    """One RTSP answer: its status line, headers and body."""
    if b"\r\n\r\n" not in stream.buf:
        if len(stream.buf) > 8192:
            raise Malformed("answer head too long")
        raise NotYet
    head, rest = stream.buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("RTSP/1.0 "):
        raise Malformed("status line %r" % lines[0][:40])
    headers = {}
    for line in lines[1:]:
        key, _, value = line.partition(":")
        headers[key.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    if len(rest) < length:
        raise NotYet
    stream.buf = rest[length:]
    return "answer", lines[0], headers


def rtsp_unit(stream):
    """The next interleaved frame ("frame", channel, packet) or answer ("answer", status, headers)."""
    first = stream.buf[0:1]
    if not first:
        raise NotYet
    if first == b"$":
        head = stream.take(4)
        channel, length = head[1], struct.unpack(">H", head[2:4])[0]
        if channel > 3 or length < 12:
            raise Malformed("interleaved frame channel %d length %d" % (channel, length))
        return "frame", channel, stream.take(length)
    if first == b"R":
        return rtsp_head(stream)
    raise Malformed("byte %r" % first)


def rtcp_check(packet, channel):
    """Raises Malformed unless `packet` is a compound RTCP packet (RFC 3550): version 2, types 200 to
    204, lengths that add up to the frame exactly."""
    pos = 0
    while pos < len(packet):
        if len(packet) - pos < 4 or packet[pos] >> 6 != 2 or not 200 <= packet[pos + 1] <= 204:
            raise Malformed("RTCP packet on channel %d at %d" % (channel, pos))
        pos += (struct.unpack(">H", packet[pos + 2:pos + 4])[0] + 1) * 4
    if pos != len(packet):
        raise Malformed("RTCP lengths on channel %d" % channel)


def run_rtsp(port, url, quiet):
    sock = socket.create_connection(("127.0.0.1", port), 10)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    stream = Stream(sock)
    deadline = time.monotonic() + LIMIT_S
    save = lambda: stream.buf
    restore = lambda state: setattr(stream, "buf", state)
    cseq = 0

    def ask(method, target, extra=""):
        nonlocal cseq
        cseq += 1
        sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq, extra)).encode())
        return cseq

    def answer():
        return wait_for(stream, lambda: rtsp_head(stream), save, restore, deadline)

    ask("DESCRIBE", url)
    _, status, headers = answer()
    if " 200 " not in status + " ":
        raise Malformed("DESCRIBE answered %s" % status)
    session = ""
    for track, channels in ((1, "0-1"), (2, "2-3")):
        ask("SETUP", "%s/trackID=%d" % (url, track),
            "Transport: RTP/AVP/TCP;unicast;interleaved=%s\r\n%s" % (channels, session))
        _, status, headers = answer()
        session = "Session: %s\r\n" % headers.get("session", "").split(";")[0]
    ask("PLAY", url, session)
    _, status, headers = answer()
    if int(headers.get("cseq", "0")) != cseq:
        raise Malformed("PLAY answer CSeq %s" % headers.get("cseq"))

    outstanding, answers, packets, gaps, last_seq, reports = [], 0, {}, 0, {}, 0
    next_request = time.monotonic()
    kinds = ("GET_PARAMETER", "OPTIONS")
    while time.monotonic() < deadline:
        now = time.monotonic()
        if quiet.may_ask(len(outstanding)) and now >= next_request:
            kind = kinds[cseq % 2]
            outstanding.append(ask(kind, url if kind == "GET_PARAMETER" else "*", session))
            next_request = now + REQUEST_INTERVAL_S
        stream.fill(0.05 if quiet.stopped else max(0.0, next_request - time.monotonic()))
        for unit in parse_all(stream, lambda: rtsp_unit(stream), save, restore):
            if unit[0] == "frame":
                _, channel, packet = unit
                stream.stall()
                if channel % 2 == 1:
                    # The RTCP channel of a track: a compound packet of whole RTCP packets.
                    rtcp_check(packet, channel)
                    reports += 1
                    continue
                if packet[0] >> 6 != 2:
                    raise Malformed("RTP version %d on channel %d" % (packet[0] >> 6, channel))
                seq = struct.unpack(">H", packet[2:4])[0]
                if channel in last_seq and seq != (last_seq[channel] + 1) & 0xFFFF:
                    gaps += 1
                last_seq[channel] = seq
                packets[channel] = packets.get(channel, 0) + 1
            else:
                _, status, headers = unit
                if not outstanding or int(headers.get("cseq", "0")) != outstanding[0]:
                    raise Malformed("answer CSeq %s, expected %s" % (headers.get("cseq"), outstanding[:1]))
                if " 200 " not in status + " ":
                    raise Malformed("keep-alive answered %s" % status)
                outstanding.pop(0)
                answers += 1
        if stream.closed:
            if stream.buf:
                raise Malformed("%d bytes of a message cut by the end" % len(stream.buf))
            break
    print("ok rtp0 %d rtp2 %d gaps %d answers %d unanswered %d rtcp %d" %
          (packets.get(0, 0), packets.get(2, 0), gaps, answers, len(outstanding), reports), flush=True)


# ---- RTMP ----

def amf_string(text):
    data = text.encode()
    return b"\x02" + struct.pack(">H", len(data)) + data


def amf_number(value):
    return b"\x00" + struct.pack(">d", value)


def amf_values(body):
    """The AMF0 values of a command or data message; raises Malformed on bytes that are not AMF0."""
    values, pos = [], 0

    def value(pos):
        if pos >= len(body):
            raise Malformed("AMF0 value cut")
        kind = body[pos]
        pos += 1
        if kind == 0:
            return struct.unpack(">d", body[pos:pos + 8])[0], pos + 8
        if kind == 1:
            return body[pos] != 0, pos + 1
        if kind == 2:
            length = struct.unpack(">H", body[pos:pos + 2])[0]
            return body[pos + 2:pos + 2 + length].decode("utf-8"), pos + 2 + length
        if kind in (3, 8):
            if kind == 8:
                pos += 4
            result = {}
            while True:
                length = struct.unpack(">H", body[pos:pos + 2])[0]
                pos += 2
                if length == 0 and body[pos] == 9:
                    return result, pos + 1
                key = body[pos:pos + length].decode("utf-8")
                result[key], pos = value(pos + length)
        if kind == 10:
            count = struct.unpack(">I", body[pos:pos + 4])[0]
            pos += 4
            items = []
            for _ in range(count):
                item, pos = value(pos)
                items.append(item)
            return items, pos
        if kind in (5, 6):
            return None, pos
        raise Malformed("AMF0 type %d" % kind)

    try:
        while pos < len(body):
            item, pos = value(pos)
            values.append(item)
    except (struct.error, IndexError, UnicodeDecodeError) as error:
        raise Malformed("AMF0 %s" % error)
    return values


def rtmp_message(csid, mtype, msid, body):
    out = bytes([csid]) + b"\x00\x00\x00" + struct.pack(">I", len(body))[1:] + bytes([mtype])
    out += struct.pack("<I", msid)
    for i in range(0, len(body), 128):
        if i:
            out += bytes([0xC0 | csid])
        out += body[i:i + 128]
    return out


class ChunkReader:
    def __init__(self, stream):
        self.stream, self.chunk, self.last, self.partial = stream, 128, {}, {}

    def save(self):
        return self.stream.buf, self.chunk, dict(self.last), dict(self.partial)

    def restore(self, state):
        self.stream.buf, self.chunk, self.last, self.partial = state

    def message(self):
        """The next complete message (type, body); chunks of other chunk streams may come between."""
        take = self.stream.take
        while True:
            b0 = take(1)[0]
            fmt, csid = b0 >> 6, b0 & 63
            if csid < 2:
                raise Malformed("chunk basic header %02x" % b0)
            header = take([11, 7, 3, 0][fmt])
            if fmt > 0 and csid not in self.last:
                raise Malformed("format %d header on new chunk stream %d" % (fmt, csid))
            last = list(self.last.get(csid, [0, 0, 0, 0]))
            if fmt <= 2:
                last[3] = struct.unpack(">I", b"\x00" + header[0:3])[0]
            if fmt <= 1:
                last[0], last[1] = struct.unpack(">I", b"\x00" + header[3:6])[0], header[6]
            if fmt == 0:
                last[2] = struct.unpack("<I", header[7:11])[0]
            if last[3] == 0xFFFFFF:
                take(4)
            self.last[csid] = last
            length, mtype = last[0], last[1]
            if mtype not in (1, 2, 3, 4, 5, 6, 8, 9, 18, 20):
                raise Malformed("message type %d on chunk stream %d" % (mtype, csid))
            if fmt < 3 and self.partial.get(csid):
                raise Malformed("new message on chunk stream %d inside another" % csid)
            body = self.partial.get(csid, b"")
            body += take(min(self.chunk, length - len(body)))
            if len(body) < length:
                self.partial[csid] = body
                continue
            self.partial[csid] = b""
            if mtype == 1:
                self.chunk = struct.unpack(">I", body)[0]
                if not 1 <= self.chunk <= 0x7FFFFFFF:
                    raise Malformed("chunk size %d" % self.chunk)
            return mtype, body


def run_rtmp(port, name, quiet):
    sock = socket.create_connection(("127.0.0.1", port), 10)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    stream = Stream(sock)
    deadline = time.monotonic() + LIMIT_S
    sock.sendall(b"\x03" + bytes(1536))
    wait_for(stream, lambda: stream.take(1 + 2 * 1536), lambda: stream.buf,
             lambda state: setattr(stream, "buf", state), deadline)
    sock.sendall(bytes(1536))
    reader = ChunkReader(stream)
    sock.sendall(rtmp_message(3, 20, 0, amf_string("connect") + amf_number(1) + b"\x03" +
                              struct.pack(">H", 3) + b"app" + amf_string("live") + b"\x00\x00\x09"))
    sock.sendall(rtmp_message(3, 20, 0, amf_string("createStream") + amf_number(2) + b"\x05"))
    sock.sendall(rtmp_message(8, 20, 1, amf_string("play") + amf_number(3) + b"\x05" + amf_string(name)))

    expected, answers, video, audio, configs = [], 0, 0, 0, 0
    transaction = 100
    next_request = time.monotonic()
    while time.monotonic() < deadline:
        now = time.monotonic()
        if quiet.may_ask(len(expected)) and now >= next_request:
            if transaction % 2 == 0:
                sock.sendall(rtmp_message(2, 5, 0, struct.pack(">I", 2500000)))
                expected.append(("onBWDone", None))
            else:
                sock.sendall(rtmp_message(3, 20, 0, amf_string("_checkbw") + amf_number(transaction) + b"\x05"))
                expected.append(("_result", float(transaction)))
            transaction += 1
            next_request = now + REQUEST_INTERVAL_S
        stream.fill(0.05 if quiet.stopped else max(0.0, next_request - time.monotonic()))
        for mtype, body in parse_all(stream, reader.message, reader.save, reader.restore):
            if mtype in (8, 9):
                stream.stall()
            if mtype == 9:
                if len(body) < 5 or body[0] not in (0x17, 0x27) or body[1] not in (0, 1):
                    raise Malformed("video body %s" % body[:5].hex())
                if body[1] == 1:
                    video += 1
                else:
                    configs += 1
            elif mtype == 8:
                if len(body) < 2 or body[0] != 0xAF or body[1] not in (0, 1):
                    raise Malformed("audio body %s" % body[:2].hex())
                if body[1] == 1:
                    audio += 1
                else:
                    configs += 1
            elif mtype in (18, 20):
                values = amf_values(body)
                if not values or not isinstance(values[0], str):
                    raise Malformed("command without a name")
                txn = values[1] if len(values) > 1 else None
                if values[0] == "onBWDone" or (values[0] == "_result" and txn not in (1.0, 2.0)):
                    # connect and createStream (transactions 1 and 2) are answered before play.
                    want = expected.pop(0) if expected else None
                    if want is None or want[0] != values[0] or (want[1] is not None and want[1] != txn):
                        raise Malformed("answer %s %s, expected %s" % (values[0], txn, want))
                    answers += 1
        if stream.closed:
            if stream.buf:
                raise Malformed("%d bytes of a message cut by the end" % len(stream.buf))
            break
    print("ok video %d audio %d configs %d answers %d unanswered %d" %
          (video, audio, configs, answers, len(expected)), flush=True)


def main(argv):
    try:
        if argv[0] == "rtsp":
            run_rtsp(int(argv[1]), argv[2], Quiet(argv[3]))
        else:
            run_rtmp(int(argv[1]), argv[2], Quiet(argv[3]))
    except Malformed as error:
        print("malformed", error, flush=True)
        return 1
    except (OSError, EOFError) as error:
        print("failed", repr(error), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
