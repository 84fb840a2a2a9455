#!/usr/bin/env python3
"""A simulated sensor coordinator for the configurator's `--wire sim:DIR` bus (standard library only).

Each coordinator is a sub-directory of DIR holding two listening Unix SOCK_SEQPACKET sockets:
PIPE_0x00 (the program writes, we read) and PIPE_0x01 (we write, the program reads). One message is
one USB transfer; its byte 0 is the type: 0x00 carries the remaining bytes (the type byte alone is a
zero-length transfer), other types are skipped by the program.

Frames (both directions): command, index, size, CRC-7 of the data, 16-bit little-endian address,
then `size` data bytes. Sensors keep parameter tables, answer queries (single ids, id lists of
index 20, the initial query), apply sets (single ids and bundles of {length, id, value}), echo UART
bytes (index 13), answer pings, and send presence reports.

A control socket (Unix stream, one JSON object per line, one JSON answer per line) lets tests read
counters and sensor parameters ("param") and inject faults: bad_crc, short_header, short_data, zero_length, stall/unstall (stop
reading the write pipe), close_read, close_write, unplug/replug (directory removed and re-created).

Usage: wire_simulator.py --dir DIR [--sensors 3] [--coordinators 1] [--control PATH]
"""
import argparse
import json
import os
import selectors
import shutil
import signal
import socket
import struct
import sys
import time

EXPECTED_IDS = [1, 2, 3, 4, 5, 6, 12, 14, 15, 16, 17, 19, 26, 21, 22, 23, 24, 25, 27, 28, 29, 30,
                31, 32, 33, 34, 35, 37, 38, 39, 42, 43, 44]
TRANSFER = 0x00


def crc7(data: bytes, reg: int = 0) -> int:
    """CRC-7 of the SD card (x^7 + x^3 + 1), bit by bit."""
    for byte in data:
        for bit in range(7, -1, -1):
            feedback = ((reg >> 6) & 1) ^ ((byte >> bit) & 1)
            reg = (reg << 1) & 0x7F
            if feedback:
                reg ^= 0x09
    return reg


def frame(command: int, index: int, address: int, data: bytes = b"", crc_flip: int = 0) -> bytes:
    return struct.pack("<BBBBH", command, index, len(data), crc7(data) ^ crc_flip, address) + data


def u16(value: int) -> bytes:
    return struct.pack("<H", value & 0xFFFF)


class Sensor:
    def __init__(self, number: int, address: int, presence: int):
        name = ("Sensor-%d" % (number + 1)).encode()
        self.address = address
        self.params = {
            1: bytes([4, 3, 2, 1]), 2: u16(1), 3: u16(address), 4: bytes([1]), 5: u16(presence),
            6: bytes([0 if number == 0 else 2]), 12: u16(2),
            14: bytes([0x10 + number, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88]),
            15: name, 16: u16(0x0400 | 0x1000), 17: b"\x00", 19: b"\x00", 26: u16(0),
            21: b"Out1-" + name, 22: b"", 23: b"In1-" + name, 24: b"", 25: bytes([22]), 27: u16(100),
            28: u16(100), 29: u16(0), 30: bytes([0]), 31: bytes([0]), 32: bytes([10]), 33: u16(60),
            34: u16(30), 35: u16(5), 37: u16(0), 38: u16(65535), 39: b"power on", 41: bytes([0xB5]),
            42: bytes([0xB0]), 43: b"", 44: u16(65535),
        }

    def bundle(self, ids) -> bytes:
        out = b""
        for pid in ids:
            if pid in self.params:
                value = self.params[pid]
                if len(out) + 2 + len(value) > 255:
                    break
                out += bytes([len(value), pid]) + value
        return out


class Coordinator:
    def __init__(self, sim, name: str, mode: str):
        self.sim = sim
        self.name = name
        self.mode = mode  # "full", "write-only"
        self.path = os.path.join(sim.directory, name)
        self.listeners = {}
        self.write_conn = None  # program -> us (PIPE_0x00)
        self.read_conn = None  # us -> program (PIPE_0x01)
        self.inbuf = b""
        self.stalled = False
        self.plugged = False
        self.stats = {"initial_queries": 0, "frames_in": 0, "crc_errors_in": 0, "write_accepts": 0,
                      "read_accepts": 0, "write_closes": 0, "queries": 0, "sets": 0, "pings": 0,
                      "ping_answers": 0, "uart": "", "commands": {}}

    def plug(self):
        os.makedirs(self.path, exist_ok=True)
        pipes = ["PIPE_0x00"] if self.mode == "write-only" else ["PIPE_0x00", "PIPE_0x01"]
        for pipe in pipes:
            path = os.path.join(self.path, pipe)
            if os.path.exists(path):
                os.unlink(path)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            listener.bind(path)
            listener.listen(4)
            listener.setblocking(False)
            self.listeners[pipe] = listener
            self.sim.sel.register(listener, selectors.EVENT_READ, ("accept", self, pipe))
        self.plugged = True

    def unplug(self):
        self.close_write()
        self.close_read()
        for listener in self.listeners.values():
            self.sim.sel.unregister(listener)
            listener.close()
        self.listeners = {}
        shutil.rmtree(self.path, ignore_errors=True)
        self.plugged = False

    def accept(self, pipe):
        conn, _ = self.listeners[pipe].accept()
        conn.setblocking(False)
        if pipe == "PIPE_0x00":
            self.close_write()
            self.write_conn = conn
            self.inbuf = b""
            self.stats["write_accepts"] += 1
            if not self.stalled:
                self.sim.sel.register(conn, selectors.EVENT_READ, ("write", self, None))
        else:
            self.close_read()
            self.read_conn = conn
            self.stats["read_accepts"] += 1
            self.sim.sel.register(conn, selectors.EVENT_READ, ("readhup", self, None))

    def close_write(self):
        if self.write_conn is not None:
            try:
                self.sim.sel.unregister(self.write_conn)
            except (KeyError, ValueError):
                pass
            self.write_conn.close()
            self.write_conn = None

    def close_read(self):
        if self.read_conn is not None:
            self.sim.sel.unregister(self.read_conn)
            self.read_conn.close()
            self.read_conn = None

    def send_transfer(self, payload: bytes, msg_type: int = TRANSFER) -> bool:
        if self.read_conn is None:
            return False
        try:
            self.read_conn.setblocking(True)
            self.read_conn.settimeout(2.0)
            self.read_conn.send(bytes([msg_type]) + payload)
            return True
        except OSError:
            return False
        finally:
            if self.read_conn is not None:
                self.read_conn.setblocking(False)

    def report(self, sensor: Sensor, index: int, data: bytes):
        self.send_transfer(frame(3, index, sensor.address, data))

    def on_write_readable(self):
        try:
            message = self.write_conn.recv(70000)
        except BlockingIOError:
            return
        except OSError:
            message = b""
        if not message:
            self.stats["write_closes"] += 1
            self.close_write()
            return
        if message[0] != TRANSFER:
            return
        self.inbuf += message[1:]
        while len(self.inbuf) >= 6:
            command, index, size, crc, address = struct.unpack("<BBBBH", self.inbuf[:6])
            if len(self.inbuf) < 6 + size:
                break
            data = self.inbuf[6:6 + size]
            self.inbuf = self.inbuf[6 + size:]
            self.stats["frames_in"] += 1
            key = str(command)
            self.stats["commands"][key] = self.stats["commands"].get(key, 0) + 1
            if crc7(data) != crc:
                self.stats["crc_errors_in"] += 1
                continue
            self.handle(command, index, address, data)

    def handle(self, command, index, address, data):
        sensors = self.sim.sensors
        target = [s for s in sensors if s.address == address]
        if command == 1:
            self.stats["queries"] += 1
            if address == 0 and index == 3 and not data:
                self.stats["initial_queries"] += 1
                for sensor in sensors:
                    self.report(sensor, 20, sensor.bundle([3, 14, 15, 5, 16]))
                return
            for sensor in target:
                if index == 20:
                    self.report(sensor, 20, sensor.bundle(list(data)))
                elif index in sensor.params:
                    self.report(sensor, index, sensor.params[index])
        elif command == 2:
            self.stats["sets"] += 1
            for sensor in target:
                if index == 13:
                    self.stats["uart"] += data.hex()
                    self.report(sensor, 13, data)
                elif index == 20:
                    pos, changed = 0, []
                    while pos + 2 <= len(data) and pos + 2 + data[pos] <= len(data):
                        length, pid = data[pos], data[pos + 1]
                        sensor.params[pid] = data[pos + 2:pos + 2 + length]
                        changed.append(pid)
                        pos += 2 + length
                    self.report(sensor, 20, sensor.bundle(changed))
                else:
                    sensor.params[index] = data
                    self.report(sensor, index, data)
        elif command == 7:
            self.stats["pings"] += 1
            self.send_transfer(frame(8, index, address, data))
        elif command == 8:
            self.stats["ping_answers"] += 1

    def fault(self, kind: str, count: int):
        sensor = self.sim.sensors[0] if self.sim.sensors else Sensor(0, 1, 60)
        good = frame(3, 26, sensor.address, u16(1))
        if kind == "bad_crc":
            return self.send_transfer(frame(3, 26, sensor.address, u16(1), crc_flip=1))
        if kind == "short_header":
            sent = self.send_transfer(good[:3])
            self.close_read()
            return sent
        if kind == "short_data":
            sent = self.send_transfer(good[:7])
            self.close_read()
            return sent
        if kind == "zero_length":
            return all(self.send_transfer(b"") for _ in range(count))
        if kind == "other_type":
            return self.send_transfer(good, msg_type=0x55)
        if kind == "stall":
            self.stalled = True
            if self.write_conn is not None:
                self.sim.sel.unregister(self.write_conn)
            return True
        if kind == "unstall":
            if self.stalled and self.write_conn is not None:
                self.sim.sel.register(self.write_conn, selectors.EVENT_READ, ("write", self, None))
            self.stalled = False
            return True
        if kind == "close_read":
            self.close_read()
            return True
        if kind == "close_write":
            self.close_write()
            return True
        if kind == "unplug":
            self.unplug()
            return True
        if kind == "replug":
            self.plug()
            return True
        return False


class Simulator:
    def __init__(self, args):
        self.directory = args.dir
        self.sel = selectors.DefaultSelector()
        self.sensors = [Sensor(i, 0x2A51 + i, args.presence_seconds) for i in range(args.sensors)]
        names = ["coord%d" % i for i in range(args.coordinators)]
        self.coordinators = {}
        os.makedirs(self.directory, exist_ok=True)
        for name in args.write_only or []:
            self.coordinators[name] = Coordinator(self, name, "write-only")
        for name in names:
            self.coordinators[name] = Coordinator(self, name, "full")
        for coordinator in self.coordinators.values():
            coordinator.plug()
        self.presence = args.presence_seconds if args.presence else 0
        self.next_presence = time.monotonic() + self.presence if self.presence else None
        self.control_path = args.control or os.path.join(self.directory, "control.sock")
        if os.path.exists(self.control_path):
            os.unlink(self.control_path)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.bind(self.control_path)
        self.control.listen(4)
        self.control.setblocking(False)
        self.sel.register(self.control, selectors.EVENT_READ, ("control-accept", None, None))
        self.running = True

    def coordinator(self, request):
        name = request.get("coordinator")
        if name is None:
            full = [c for c in self.coordinators.values() if c.mode == "full"]
            return full[0] if full else None
        return self.coordinators.get(name)

    def command(self, request):
        cmd = request.get("cmd")
        if cmd == "status":
            return {"ok": True, "coordinators": {n: dict(c.stats, write_connected=c.write_conn is not None,
                                                             read_connected=c.read_conn is not None,
                                                             plugged=c.plugged)
                                                 for n, c in self.coordinators.items()}}
        if cmd == "stat":
            # One counter as an integer: {"cmd": "stat", "coordinator": name, "key": "frames_in"}.
            target = self.coordinator(request)
            if target is None:
                return {"ok": False, "error": "no such coordinator"}
            values = dict(target.stats, write_connected=target.write_conn is not None,
                          read_connected=target.read_conn is not None, plugged=target.plugged)
            value = values.get(request.get("key"))
            if isinstance(value, dict):
                value = value.get(str(request.get("sub")), 0)
            if not isinstance(value, (int, bool)):
                return {"ok": False, "error": "no such counter"}
            return {"ok": True, "value": int(value)}
        if cmd == "param":
            # One sensor parameter as hexadecimal: {"cmd": "param", "address": 4097, "id": 15}.
            for sensor in self.sensors:
                if sensor.address == request.get("address"):
                    value = sensor.params.get(request.get("id"))
                    if value is None:
                        return {"ok": False, "error": "no such parameter"}
                    return {"ok": True, "hex": value.hex()}
            return {"ok": False, "error": "no such sensor"}
        if cmd == "quit":
            self.running = False
            return {"ok": True}
        coordinator = self.coordinator(request)
        if coordinator is None:
            return {"ok": False, "error": "no such coordinator"}
        if cmd == "fault":
            return {"ok": bool(coordinator.fault(request.get("kind", ""), int(request.get("count", 1))))}
        if cmd == "send":
            return {"ok": coordinator.send_transfer(bytes.fromhex(request.get("hex", "")))}
        if cmd == "presence":
            for sensor in self.sensors:
                coordinator.report(sensor, 26, sensor.params[26])
            return {"ok": True}
        return {"ok": False, "error": "unknown command"}

    def on_control(self, conn, buffer):
        try:
            data = conn.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.sel.unregister(conn)
            conn.close()
            return
        buffer += data
        while b"\n" in buffer:
            line, _, rest = bytes(buffer).partition(b"\n")
            del buffer[:len(line) + 1]
            try:
                answer = self.command(json.loads(line))
            except (ValueError, TypeError) as error:
                answer = {"ok": False, "error": str(error)}
            conn.sendall((json.dumps(answer) + "\n").encode())

    def run(self):
        print("READY", flush=True)
        while self.running:
            timeout = 0.5
            if self.next_presence is not None:
                timeout = max(0.0, min(timeout, self.next_presence - time.monotonic()))
            for key, _ in self.sel.select(timeout):
                kind, coordinator, extra = key.data
                # An earlier event of this batch (a control request, a close) may have retired the
                # socket this one is about.
                if kind == "accept" and coordinator.listeners.get(extra) is not key.fileobj:
                    continue
                if kind == "write" and coordinator.write_conn is not key.fileobj:
                    continue
                if kind == "readhup" and coordinator.read_conn is not key.fileobj:
                    continue
                if kind == "control" and key.fileobj.fileno() < 0:
                    continue
                if kind == "accept":
                    coordinator.accept(extra)
                elif kind == "write":
                    coordinator.on_write_readable()
                elif kind == "readhup":
                    try:
                        if not key.fileobj.recv(1):
                            coordinator.close_read()
                    except BlockingIOError:
                        pass
                    except OSError:
                        coordinator.close_read()
                elif kind == "control-accept":
                    conn, _ = self.control.accept()
                    self.sel.register(conn, selectors.EVENT_READ, ("control", None, bytearray()))
                elif kind == "control":
                    self.on_control(key.fileobj, extra)
            if self.next_presence is not None and time.monotonic() >= self.next_presence:
                self.next_presence = time.monotonic() + self.presence
                for coordinator in self.coordinators.values():
                    for sensor in self.sensors:
                        coordinator.report(sensor, 26, sensor.params[26])
        for coordinator in self.coordinators.values():
            coordinator.unplug()
        self.control.close()
        if os.path.exists(self.control_path):
            os.unlink(self.control_path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True, help="the bus directory (--wire sim:DIR)")
    parser.add_argument("--sensors", type=int, default=3)
    parser.add_argument("--coordinators", type=int, default=1)
    parser.add_argument("--write-only", action="append", help="a coordinator with only PIPE_0x00")
    parser.add_argument("--control", help="control socket path (default DIR/control.sock)")
    parser.add_argument("--presence", action="store_true", help="send presence reports")
    parser.add_argument("--presence-seconds", type=int, default=20)
    parser.add_argument("--lifetime", type=float, default=0, help="exit after this many seconds")
    args = parser.parse_args()
    simulator = Simulator(args)
    signal.signal(signal.SIGTERM, lambda *_: setattr(simulator, "running", False))
    if args.lifetime > 0:
        signal.signal(signal.SIGALRM, lambda *_: setattr(simulator, "running", False))
        signal.alarm(int(args.lifetime))
    try:
        simulator.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
