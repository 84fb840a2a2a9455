#!/usr/bin/env python3
"""Cuts a file into binary file block packets, written with Python's struct and zlib modules.

  FileBlockSender.py SOURCE OUT MEGABYTES BLOCK FILE_ID [--corrupt N] [--device DEVICE_ID]

SOURCE is created with MEGABYTES of seeded random bytes; OUT receives the packets, each prefixed with
its length (u32, little-endian): node file blocks (type 14), or device file blocks (type 15, empty
monitor list, file size = MEGABYTES) with --device, then one end packet (24, or 23 with --device).
With --corrupt N, block N is first sent once with one payload byte changed and its true CRC-32. Prints
the SHA-256 of SOURCE and the number of packets.
"""
import argparse
import hashlib
import random
import struct
import zlib


def header(packet_type):
    return b"QVX" + struct.pack("<BB", packet_type, 2)


def node_block(file_id, offset, payload):
    return header(14) + struct.pack("<IQII", file_id, offset, zlib.crc32(payload), len(payload)) + payload


def device_block(device_id, file_id, size, offset, payload, crc=None):
    crc = zlib.crc32(payload) if crc is None else crc
    return (header(15) + struct.pack("<I", 0) + struct.pack("<QIIQII", size, device_id, file_id, offset, crc,
                                                             len(payload)) + payload)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("out")
    parser.add_argument("megabytes", type=int)
    parser.add_argument("block", type=int)
    parser.add_argument("file_id", type=int)
    parser.add_argument("--corrupt", type=int, default=-1)
    parser.add_argument("--device", type=int, default=0)
    args = parser.parse_args()
    rng = random.Random(1913)
    data = rng.randbytes(args.megabytes * 1024 * 1024)
    with open(args.source, "wb") as f:
        f.write(data)
    count = 0
    with open(args.out, "wb") as out:
        def emit(packet):
            nonlocal count
            out.write(struct.pack("<I", len(packet)) + packet)
            count += 1
        for index, offset in enumerate(range(0, len(data), args.block)):
            payload = data[offset:offset + args.block]
            if index == args.corrupt:
                bad = bytes([payload[0] ^ 0x5A]) + payload[1:]
                if args.device:
                    emit(device_block(args.device, args.file_id, len(data), offset, bad, zlib.crc32(payload)))
                else:
                    emit(header(14) + struct.pack("<IQII", args.file_id, offset, zlib.crc32(payload), len(bad)) + bad)
            if args.device:
                emit(device_block(args.device, args.file_id, len(data), offset, payload))
            else:
                emit(node_block(args.file_id, offset, payload))
        if args.device:
            emit(header(23) + struct.pack("<III", 0, args.file_id, args.device))
        else:
            emit(header(24) + struct.pack("<I", args.file_id))
    print(hashlib.sha256(data).hexdigest(), count)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
