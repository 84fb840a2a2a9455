#!/usr/bin/env python3
"""A monitor that plays a recording of the relay server back over a binary-frame conversation, on
loopback only. Standard library only; every wait is bounded.

    playback_monitor.py PORT USER PASSWORD INIT_XML START_XML OUT

Logs in as USER, sends the "Initialize Playback" command in the file INIT_XML (a whole "qvx:Message"
document), waits for the "Playback Initialization" message and prints "init INDEX ENTRIES HEADER_BYTES",
then sends the "Start Playback" command of START_XML with every "4242" replaced by the agent's index
(PlaybackIndex). It reads playback packets (types 6, 7 and 38) until the end of stream and writes
the frames, put together from their pieces (flag 1 starts one, flag 2 ends it), one after the other
into OUT. Printed: "frames COUNT", "pieces COUNT", "agent VALUE1" and "end" (or "no initialization",
"timeout" when a wait ran out).

Playback packet layout (little-endian): "QVX", type, version 2, u32 monitor count n, n u32 monitors,
u32 value 1 (agent), u32 value 2, u32 value 3, u32 value 4, u32 device, u32 channel, u32 index,
u32 flags, u32 payload length, u64 timestamp, payload.
"""
import os
import re
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from binary_peer import FramePeer, text_of, xml  # noqa: E402

WAIT_INIT = float(os.environ.get("PLAYBACK_WAIT_INIT", "10"))
WAIT_PLAY = 60.0


def main(argv):
    port, user, password, init_path, start_path, out_path = argv
    with open(init_path, "rb") as f:
        init = f.read()
    with open(start_path, "rb") as f:
        start = f.read()
    peer = FramePeer(int(port))
    peer.send(xml("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                  "<qvx:Password>%s</qvx:Password></qvx:MonitorIdentification>" % (user, password)))
    peer.send(init)
    deadline = time.monotonic() + WAIT_INIT
    index = None
    while index is None:
        body = peer.next_body(deadline)
        if body is None:
            print("no initialization")
            return 0
        if body.startswith(b"QVX"):
            continue
        text = text_of(body)
        if b"Playback Initialization" not in text:
            continue
        document, _, attachment = text.partition(b"\0")
        match = re.search(rb"<qvx:PlaybackIndex>(\d+)<", document)
        entries = re.search(rb"<qvx:Size>(\d+)<", document)
        index = match.group(1).decode() if match else "0"
        print("init %s %s %d" % (index, entries.group(1).decode() if entries else "?", len(attachment)))
    peer.send(start.replace(b"4242", index.encode()))
    frames = []
    current = bytearray()
    pieces = 0
    agents = set()
    deadline = time.monotonic() + WAIT_PLAY
    ended = False
    while not ended:
        body = peer.next_body(deadline)
        if body is None:
            print("timeout")
            break
        if not body.startswith(b"QVX") or len(body) < 9 or body[3] not in (6, 7, 38):
            continue
        count = struct.unpack_from("<I", body, 5)[0]
        offset = 9 + 4 * count
        value1, _, _, _, _, _, _, flags, length, _ = struct.unpack_from("<IIIIIIIIIQ", body, offset)
        payload = body[offset + 44:offset + 44 + length]
        pieces += 1
        agents.add(value1)
        if body[3] == 38:
            ended = True
            continue
        if flags & 1:
            current = bytearray()
        current += payload
        if flags & 2:
            frames.append(bytes(current))
    with open(out_path, "wb") as f:
        for frame in frames:
            f.write(frame)
    print("frames %d" % len(frames))
    print("pieces %d" % pieces)
    print("agent %s" % ",".join(str(a) for a in sorted(agents)))
    if ended:
        print("end")
    peer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
