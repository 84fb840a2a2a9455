#!/usr/bin/env python3
"""Writes binary packets of several types with Python's struct module, one per line as
"<name> <hex>", from the same values the C++ test gives the packet writer. Little-endian fields
after the 5-byte header "QVX", type, version 2."""
import struct
import zlib


def header(packet_type):
    return b"QVX" + struct.pack("<BB", packet_type, 2)


def monitors(ids):
    return struct.pack("<I", len(ids)) + b"".join(struct.pack("<I", i) for i in ids)


def lat(d):
    return int(d / 90.0 * 2147483647.0)


def lon(d):
    return int(d / 180.0 * 2147483647.0)


def alt(m):
    return int(m * 10.0)


payload = bytes(range(1, 41))
packets = {}

# Live video: device id, channel, index, flags, payload length, timestamp, payload.
packets["video"] = header(1) + struct.pack("<IIIIIQ", 0x01020304, 7, 0xFFFFFFF0, 0x80000001, len(payload),
                                           0x1122334455667788) + payload
# Recorded audio with two monitors: playback values 1-4, device, channel, index, flags, length, timestamp.
packets["playback_audio"] = (header(7) + monitors([1000, 0xDEADBEEF]) +
                             struct.pack("<IIIIIIIIIQ", 11, 12, 13, 14, 21, 22, 23, 24, len(payload), 99) + payload)
# Node file block: file id, offset, CRC (zlib crc32, initial 0), payload length, payload.
packets["node_file_block"] = (header(14) + struct.pack("<IQII", 5, 0x100000000, zlib.crc32(payload), len(payload)) +
                              payload)
# Plain location: flags, device id, coordinates.
packets["location"] = header(19) + struct.pack("<IIiii", 0x8, 42, lat(51.5074), lon(-0.1278), alt(35.7))
# Battery: device id, flags, A x 100, B x 10000, value C.
packets["battery"] = header(28) + struct.pack("<IIIII", 42, 1, int(3.759 * 100.0), int(0.8765 * 10000.0), 77)
# Recorded location: list, timestamp, flags, device, coordinates, playback value 4, channel, byte E.
packets["playback_location"] = (header(32) + monitors([3]) +
                                struct.pack("<QIIiiiIIb", 1234567890123, 2, 42, lat(-33.9), lon(151.2), alt(-4.0),
                                            8, 9, -3))
# Device short data: device, flags, value, four bytes, u8 payload length, payload.
packets["short_data"] = header(36) + struct.pack("<IIIBBBBB", 42, 3, 0xABCDEF01, 1, 2, 3, 4, len(payload)) + payload
# Stream index time: device, channel (i8), media type (i8), index, timestamp.
packets["stream_index_time"] = header(40) + struct.pack("<IbbIQ", 42, -1, 2, 500, 600)
# Stream data: session, packet number, u16 payload length, payload.
packets["stream_data"] = header(44) + struct.pack("<BIH", 200, 70000, len(payload)) + payload
# Stream client start: session, window u16, frame size u16.
packets["stream_client_start"] = header(47) + struct.pack("<BHH", 9, 64, 1100)
# Device channel value: device, channel u16, value u16.
packets["device_channel_value"] = header(51) + struct.pack("<IHH", 42, 3, 65535)
# Multiple acknowledgement: session, count u16, numbers.
packets["multi_ack"] = header(53) + struct.pack("<BHIII", 9, 3, 10, 11, 0xFFFFFFFF)
# File blocks request: list, device, file, count u16, u64 offsets.
packets["blocks_request"] = (header(55) + monitors([5, 6]) + struct.pack("<IIHQQ", 42, 8, 2, 0, 1 << 40))
# Forwarded datagram to a device: list, device, port u16, address, payload length, payload.
packets["forwarded"] = (header(65) + monitors([]) + struct.pack("<IHII", 42, 5353, 0x0100007F, len(payload)) +
                        payload)

for name, data in packets.items():
    print(name, data.hex())
