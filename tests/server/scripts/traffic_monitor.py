#!/usr/bin/env python3
"""A monitor on the relay server's binary frames that watches one device's video and audio channel 0,
on loopback. Standard library only; every wait is bounded.

  traffic_monitor.py PORT DEVICE_ID USER HANDSHAKE_DIR END

Logs in as USER (password "secret"), sends "Start Streaming" for video 0 and audio 0 and a ping; once
the ping is answered (the server has handled both starts) writes HANDSHAKE_DIR/started. Then reads
everything the server sends, counting the device's media packets (types 1 video and 2 audio), until
HANDSHAKE_DIR/stop exists. END "stop": sends "Stop Streaming" for both channels; END "leave" says
nothing of streaming. Either way it then pings and reads (counting) until the answer, and closes the
conversation. Prints "media VIDEO AUDIO" (the packets received of each type) and "done".
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import monitor_peer  # noqa: E402

TIMEOUT = 150.0


def command(device_id, kind, media):
    return binary_peer.xml('<qvx:CaptureDeviceCommand qvx:Type="%s" qvx:DeviceID="%d"><qvx:MediaType>%s'
                           '</qvx:MediaType><qvx:Index>0</qvx:Index></qvx:CaptureDeviceCommand>'
                           % (kind, device_id, media))


class Monitor:
    def __init__(self, port, device_id):
        self.peer = binary_peer.FramePeer(port)
        self.device_id = device_id
        self.media = {1: 0, 2: 0}

    def read_one(self, deadline):
        """Reads one frame; returns its text ("" for a packet), None when nothing came in time."""
        body = self.peer.next_body(deadline)
        if body is None:
            return None
        if body.startswith(b"QVX"):
            if len(body) >= 9 and body[3] in self.media and int.from_bytes(body[5:9], "little") == self.device_id:
                self.media[body[3]] += 1
            return ""
        return binary_peer.text_of(body).decode("utf-8", "replace")

    def ping(self):
        """Pings and reads until the answer; False when it did not come in time."""
        self.peer.send(monitor_peer.PING)
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline:
            text = self.read_one(deadline)
            if text is None:
                return False
            if text and monitor_peer.is_pong(text):
                return True
        return False


def main(argv):
    port, device_id, user, handshake, end = int(argv[0]), int(argv[1]), argv[2], argv[3], argv[4]
    monitor = Monitor(port, device_id)
    monitor.peer.send(monitor_peer.identification(user, "secret"))
    if not monitor.ping():
        print("login ping unanswered", flush=True)
        return 1
    monitor.peer.send(command(device_id, "Start Streaming", "Video"))
    monitor.peer.send(command(device_id, "Start Streaming", "Audio"))
    if not monitor.ping():
        print("start ping unanswered", flush=True)
        return 1
    with open(os.path.join(handshake, "started"), "w") as f:
        f.write("1")
    stop = os.path.join(handshake, "stop")
    deadline = time.monotonic() + TIMEOUT
    while not os.path.exists(stop):
        if time.monotonic() > deadline:
            print("no stop", flush=True)
            return 1
        monitor.read_one(time.monotonic() + 0.1)
    if end == "stop":
        monitor.peer.send(command(device_id, "Stop Streaming", "Video"))
        monitor.peer.send(command(device_id, "Stop Streaming", "Audio"))
    # What the server sent before the answer to this ping is read and counted; on a loaded machine the
    # last packets can still be on their way when the test says stop. A ping tells the server nothing
    # about streaming, so "leave" still leaves without a word about it.
    if not monitor.ping():
        print("%s ping unanswered" % end, flush=True)
        return 1
    monitor.peer.close()
    print("media %d %d" % (monitor.media[1], monitor.media[2]), flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
