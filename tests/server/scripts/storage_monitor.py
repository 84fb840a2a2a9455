#!/usr/bin/env python3
"""A monitor that uses the relay server's own storage commands over a binary-frame conversation, on
loopback only. Standard library only; every wait is bounded.

    storage_monitor.py PORT USER PASSWORD list COMMAND_XML OUT
    storage_monitor.py PORT USER PASSWORD content COMMAND_XML OUT

Logs in as USER and sends the command in the file COMMAND_XML (a whole "qvx:Message" document).

list: waits for a "Media Files List" message and writes its document to OUT; prints "list" (or
"no list" when none came within LIST_WAIT seconds).

content: a "Request File Content" command; collects the file blocks (types 14 and 15), checks each
block's CRC-32, acknowledges each (type 37) and, when the server reports all blocks sent (types 23
and 24) before the range the command asked for ("qvx:Position", "qvx:Size"; 0: to the end) is
complete, asks for the rest of it (type 33). Writes the file to OUT and prints
"blocks COUNT", "size BYTES", "crc-errors COUNT" and "done" (or "file end" when the server gave the
transfer up, "timeout" when a wait ran out).

Packets after the 5-byte header ("QVX", type, version 2), little-endian; n is the id list's count:
  15: u32 n, n x u32, u64 total size, u32 device, u32 transfer, u64 offset, u32 crc, u32 length, data
  14: u32 transfer, u64 offset, u32 crc, u32 length, data (total size unknown: ends with type 24)
  33: u32 n, n x u32, u32 device, u32 transfer, u64 offset, u64 size (0: to the end)
  37: u32 n, n x u32, u32 device, u32 transfer, u64 offset
"""
import os
import re
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from binary_peer import FramePeer, text_of, xml  # noqa: E402

LIST_WAIT = float(os.environ.get("STORAGE_LIST_WAIT", "10"))
CONTENT_WAIT = float(os.environ.get("STORAGE_CONTENT_WAIT", "60"))


def header(packet_type):
    return b"QVX" + struct.pack("<BB", packet_type, 2)


def run_list(peer, out_path):
    deadline = time.monotonic() + LIST_WAIT
    while True:
        body = peer.next_body(deadline)
        if body is None:
            print("no list")
            return
        if body.startswith(b"QVX"):
            continue
        text = text_of(body)
        if b"Media Files List" in text:
            with open(out_path, "wb") as f:
                f.write(text.partition(b"\0")[0])
            print("list")
            return


def run_content(peer, out_path, first, size):
    """Collects the range [first, first + size) (size 0: to the end of the file)."""
    data = {}
    total = None
    device = 0
    transfer = 0
    blocks = 0
    crc_errors = 0
    done = False
    deadline = time.monotonic() + CONTENT_WAIT
    while not done:
        body = peer.next_body(deadline)
        if body is None:
            print("timeout")
            break
        if not body.startswith(b"QVX") or len(body) < 9:
            continue
        kind = body[3]
        if kind == 15:
            count = struct.unpack_from("<I", body, 5)[0]
            at = 9 + 4 * count
            total, device, transfer, offset, crc, length = struct.unpack_from("<QIIQII", body, at)
            payload = body[at + 32:at + 32 + length]
        elif kind == 14:
            transfer, offset, crc, length = struct.unpack_from("<IQII", body, 5)
            payload = body[25:25 + length]
        elif kind == 22:
            print("file end")
            break
        elif kind in (23, 24):
            have = sum(len(v) for v in data.values())
            wanted = size if size > 0 else (total - first if total is not None else None)
            if kind == 24 or (wanted is not None and have >= wanted):
                done = True
                break
            peer.send(header(33) + struct.pack("<IIIQQ", 0, device, transfer, first + have,
                                               wanted - have if size > 0 else 0))
            continue
        else:
            continue
        blocks += 1
        if zlib.crc32(payload) != crc or len(payload) != length:
            crc_errors += 1
            continue
        if length > 0:
            data[offset] = payload
            peer.send(header(37) + struct.pack("<IIIQ", 0, device, transfer, offset))
        wanted = size if size > 0 else (total - first if total is not None else None)
        if wanted is not None and sum(len(v) for v in data.values()) >= wanted:
            done = True
    content = b"".join(data[k] for k in sorted(data))
    with open(out_path, "wb") as f:
        f.write(content)
    print("blocks %d" % blocks)
    print("size %d" % len(content))
    print("crc-errors %d" % crc_errors)
    if done:
        print("done")


def main(argv):
    port, user, password, mode, command_path, out_path = argv
    with open(command_path, "rb") as f:
        command = f.read()
    peer = FramePeer(int(port))
    peer.send(xml("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                  "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>" % (user, password)))
    peer.send(command)
    if mode == "list":
        run_list(peer, out_path)
    else:
        position = re.search(rb"<qvx:Position>(-?\d+)<", command)
        size = re.search(rb"<qvx:Size>(-?\d+)<", command)
        run_content(peer, out_path, int(position.group(1)) if position else 0,
                    int(size.group(1)) if size else 0)
    peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
