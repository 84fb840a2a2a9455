"""The running program's WebSocket ("/websocket", subprotocol "qvx") against Python's websockets client
and raw frames: frames that break RFC 6455 (reserved opcodes and bits, unmasked client frames, a
fragmented ping, a continuation with nothing to continue, a control frame over 125 bytes, a bad close
status) are answered with close 1002, text that is not UTF-8 with 1007 and a message over the cap with
1009, each followed by the end of the connection; sound frames keep the conversation.

Usage: websocket_conformance.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import asyncio
import base64
import os
import socket
import struct
import subprocess
import sys
import time

import websockets

from programtest import Failure, check, main, program_env, stop, tcp_listening, wait_until

URL = "ws://127.0.0.1:12654/websocket"


def frame(opcode, payload, fin=True, masked=True, rsv=0):
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    mask_bit = 0x80 if masked else 0
    if len(payload) < 126:
        head += bytes([mask_bit | len(payload)])
    elif len(payload) < 65536:
        head += bytes([mask_bit | 126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", len(payload))
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


def upgraded_socket():
    sock = socket.create_connection(("127.0.0.1", 12654), timeout=5)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:12654\r\nConnection: Upgrade\r\n"
                  "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Protocol: qvx\r\n\r\n" % key).encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        check(chunk, "no upgrade reply")
        reply += chunk
    check(reply.startswith(b"HTTP/1.1 101 "), "upgrade refused: %r" % reply)
    return sock, reply.partition(b"\r\n\r\n")[2]


def server_frames(data):
    frames = []
    while len(data) >= 2:
        length, at = data[1] & 0x7F, 2
        if length == 126:
            length, at = struct.unpack(">H", data[2:4])[0], 4
        elif length == 127:
            length, at = struct.unpack(">Q", data[2:10])[0], 10
        if len(data) < at + length:
            break
        frames.append((data[0] & 0x0F, data[at:at + length]))
        data = data[at + length:]
    return frames


def raw_case(name, payload, code):
    """Sends `payload` after the upgrade; the server must answer with one close frame carrying `code`
    and then end the connection within 3 s."""
    sock, data = upgraded_socket()
    sock.sendall(payload)
    deadline = time.monotonic() + 3
    while True:
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            raise Failure("%s: no end of the connection 3 s later; frames: %r" % (name, server_frames(data)))
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            break
        data += chunk
    sock.close()
    frames = server_frames(data)
    check(frames == [(8, struct.pack(">H", code))], "%s: expected close %d, got %r" % (name, code, frames))


def check_raw_violations():
    text = b'{"MessageType":"qvx:Alive"}'
    cases = [
        ("reserved opcode", frame(0x3, b"x"), 1002),
        ("reserved control opcode", frame(0xB, b""), 1002),
        ("reserved bit", frame(1, text, rsv=0x40), 1002),
        ("unmasked client frame", frame(1, text, masked=False), 1002),
        ("fragmented ping", frame(0x9, b"p", fin=False), 1002),
        ("continuation with nothing to continue", frame(0, text), 1002),
        ("text inside a fragmented message", frame(1, b"{", fin=False) + frame(1, text), 1002),
        ("ping of 126 bytes", frame(0x9, b"p" * 126), 1002),
        ("close of one byte", frame(0x8, b"\x03"), 1002),
        ("close with code 1005", frame(0x8, struct.pack(">H", 1005)), 1002),
        ("text that is not UTF-8", frame(1, b'{"MessageType":"\xff"}'), 1007),
        ("fragments ending inside a character", frame(1, b'"\xe2\x82', fin=False) + frame(0, b""), 1007),
        ("close reason that is not UTF-8", frame(0x8, struct.pack(">H", 1000) + b"\xc0\xaf"), 1007),
        ("message over 1 MiB", frame(1, b"a" * ((1 << 20) + 1)), 1009),
    ]
    for name, payload, code in cases:
        raw_case(name, payload, code)


async def library_session():
    async with websockets.connect(URL, subprotocols=["qvx"], max_size=None) as ws:
        check(ws.subprotocol == "qvx", "subprotocol %r" % ws.subprotocol)
        await ws.send('{"MessageType":"qvx:Alive","note":"caf\u00e9 \U0001F600"}')
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 5)
        await ws.send(b"\x00\xff binary is ignored")
        pong = await ws.ping()
        await asyncio.wait_for(pong, 5)
        await ws.close(4000, "done")
        check(ws.close_code == 4000, "the close was not echoed: %r" % ws.close_code)

    async with websockets.connect(URL, subprotocols=["qvx"], max_size=None) as ws:
        await ws.send("x" * ((1 << 20) + 10))
        try:
            await asyncio.wait_for(ws.recv(), 5)
            raise Failure("a message over the cap was taken")
        except websockets.exceptions.ConnectionClosed as closed:
            code = closed.rcvd.code if closed.rcvd is not None else None
            check(code == 1009, "a message over the cap was closed with %r" % code)


def body():
    program, work = sys.argv[1], sys.argv[2]
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data")],
                               stdout=subprocess.DEVNULL, stderr=sys.stderr, env=program_env())
    try:
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        asyncio.run(asyncio.wait_for(library_session(), 30))
        check_raw_violations()
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
