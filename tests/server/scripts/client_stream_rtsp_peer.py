#!/usr/bin/env python3
"""An RTSP record server for the client stream tests, scripted to refuse what the test asks.

Usage: client_stream_rtsp_peer.py OUT_DIR MODE

Listens on a free loopback port and writes it to OUT_DIR/port. Serves one connection: answers each
request ("ANNOUNCE", "SETUP", "RECORD", "OPTIONS") as MODE says, writes the request heads to
OUT_DIR/requests.txt, then counts the interleaved RTP packets per channel for a while and writes
OUT_DIR/result.json with the counts and the bytes that were neither a request nor interleaved data.
MODE: "accept" (every request 200), "refuse-audio" (SETUP of trackID=1 answered 461),
"refuse-announce" (ANNOUNCE answered 403). Every wait is bounded.
"""
import json
import os
import socket
import sys
import time

SESSION = "5eC7a9f0"
TIMEOUT = 60.0
MEDIA_WINDOW = 3.0  # seconds of media counted after RECORD (or after the refusal)


def main(argv):
    out_dir, mode = argv[1], argv[2]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(TIMEOUT)
    with open(os.path.join(out_dir, "port.tmp"), "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(os.path.join(out_dir, "port.tmp"), os.path.join(out_dir, "port"))
    conn, _ = server.accept()
    conn.settimeout(0.2)
    buffer = b""
    heads = []
    channels = {}
    stray = 0
    deadline = time.monotonic() + TIMEOUT
    media_end = None
    while time.monotonic() < deadline and (media_end is None or time.monotonic() < media_end):
        try:
            data = conn.recv(65536)
            if not data:
                break
            buffer += data
        except socket.timeout:
            pass
        while buffer:
            if buffer[:1] == b"$":
                if len(buffer) < 4:
                    break
                length = int.from_bytes(buffer[2:4], "big")
                if len(buffer) < 4 + length:
                    break
                channels[buffer[1]] = channels.get(buffer[1], 0) + 1
                buffer = buffer[4 + length:]
                continue
            end = buffer.find(b"\r\n\r\n")
            if end < 0:
                if not buffer[:1].isalpha():
                    stray += len(buffer)
                    buffer = b""
                break
            head = buffer[:end].decode("latin-1")
            lines = head.split("\r\n")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            body_length = int(fields.get("content-length", "0"))
            if len(buffer) < end + 4 + body_length:
                break
            buffer = buffer[end + 4 + body_length:]
            heads.append(head)
            method, url = lines[0].split(" ")[0], lines[0].split(" ")[1]
            cseq = fields.get("cseq", "0")
            code, text, extra = 200, "OK", ""
            if method == "ANNOUNCE" and mode == "refuse-announce":
                code, text = 403, "Forbidden"
                media_end = time.monotonic() + MEDIA_WINDOW
            elif method == "SETUP":
                if mode == "refuse-audio" and url.endswith("trackID=1"):
                    code, text = 461, "Unsupported Transport"
                else:
                    extra = "Transport: " + fields.get("transport", "") + "\r\nSession: " + SESSION + \
                        ";timeout=60\r\n"
            elif method == "RECORD":
                extra = "Session: " + SESSION + "\r\n"
                media_end = time.monotonic() + MEDIA_WINDOW
            reply = "RTSP/1.0 %d %s\r\nCSeq: %s\r\n%s\r\n" % (code, text, cseq, extra)
            conn.sendall(reply.encode("latin-1"))
    with open(os.path.join(out_dir, "requests.txt"), "w") as f:
        f.write("\n\n".join(heads))
    with open(os.path.join(out_dir, "result.tmp"), "w") as f:
        json.dump({"channels": {str(k): v for k, v in channels.items()}, "stray": stray}, f)
    os.rename(os.path.join(out_dir, "result.tmp"), os.path.join(out_dir, "result.json"))
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
