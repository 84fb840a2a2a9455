#!/usr/bin/env python3
"""A capture device and a monitor of the relay server over the XML protocol, on loopback, for what the
server makes of a device's news. Standard library only; every wait is bounded.

    device_news_peer.py temperature PORT DEVICE_ID
        The monitor logs in; the device logs in with the rules "Boiler": minimum 10, maximum 30, and
        sends the "Dynamic Temperature Reading"s 30, 31 and 5 of "Boiler" and 40 of "Attic" (no
        limits). The monitor prints every temperature event it gets, in order, until the device's
        last ping has been answered and one more ping of its own: "event TYPE NAME VALUE"; then
        "readings N" (the readings that reached it) and "done".

    device_news_peer.py ready PORT
        A monitor logs in and introduces itself ("Node Attributes", "Send Features"); prints what the
        server's "Ready" says: "ready recordable TEXT downloads TEXT" (or "no ready"), then "done".

    device_news_peer.py disable PORT DEVICE_ID HANDSHAKE_DIR [status]
        A monitor logs in; the device logs in with video channel 0 enabled (25 frames a second); the
        monitor asks for that channel's stream ("Start Streaming"); the device prints the command it
        gets ("device command TYPE").
        HANDSHAKE_DIR/watching is written and, once HANDSHAKE_DIR/go exists, the device reports the
        channel disabled ("Video Channel Enabled", index 0, value 0). The monitor prints the event it
        is told ("monitor event TYPE INDEX VALUE", or "monitor event none"), then "done". With
        "status" the device sends a status with the channel disabled instead, and the monitor prints
        "monitor status false" once a status with the channel disabled reaches it (or "none"). Then
        HANDSHAKE_DIR/told is written and both stay until HANDSHAKE_DIR/checked exists.

    device_news_peer.py late-device PORT DEVICE_ID HANDSHAKE_DIR
        A monitor logs in, writes HANDSHAKE_DIR/in and, without asking for anything more, waits for
        the device's introduction: prints "monitor config DEVICE" and "monitor status DEVICE" for the
        records of DEVICE_ID that reach it (or "monitor config none"), then "done".

    device_news_peer.py stalled-content PORT COMMAND_XML HANDSHAKE_DIR
        The monitor anna (password "annapw") sends the "Request File Content" command in the file
        COMMAND_XML (a whole "qvx:Message" document) over binary frames and never acknowledges a
        block: once the first block arrived it prints "block", writes HANDSHAKE_DIR/receiving and
        stays until HANDSHAKE_DIR/checked exists; then "done" ("no block" when none came).

    device_news_peer.py reroute PORT DEVICE_ID
        A monitor logs in; the device logs in on conversation "a" and then again on conversation "b"
        (a second route), both with video channel 0 enabled. The monitor asks for that channel's
        stream; "a" prints the command it gets ("a command TYPE"). Then "a" closes, and "b" prints the
        command that moves the stream to it ("b command TYPE MEDIA INDEXES", or "b command none");
        the monitor prints "monitor disconnection" if it is told the device left, then "done".

    device_news_peer.py header PORT DEVICE_ID
        A monitor logs in; the device logs in and sends its own "Set Stream Header" for video channel
        0 with an 8-byte attachment. The monitor prints what reaches it: "monitor header DEVICE MEDIA
        INDEX SIZE" (or "monitor header none"), then "done".

    device_news_peer.py refuse PORT DEVICE_ID HANDSHAKE_DIR
        The device logs in, writes HANDSHAKE_DIR/up and waits for a "Request File Content" command;
        it prints "device command TYPE" and refuses it with a "Device Command Rejected" message that
        carries the command back (chain "1"). It stays until HANDSHAKE_DIR/checked exists; "done".

    device_news_peer.py trickle PORT DEVICE_ID HANDSHAKE_DIR
        A device on binary frames logs in, writes HANDSHAKE_DIR/up and answers the "Request File
        Content" command it gets with the file: 40 device file blocks (type 15) of 16384 bytes, ten a
        second, then the all-blocks-sent packet (type 23). Prints "device command TYPE", "sent N"; stays
        until HANDSHAKE_DIR/checked exists; "done".

    device_news_peer.py limited PORT DEVICE_ID HANDSHAKE_DIR
        A monitor logs in; the device logs in, writes HANDSHAKE_DIR/up, waits for HANDSHAKE_DIR/go and
        closes its only conversation. The monitor prints the news it gets about the device: "monitor
        event TYPE VALUE-IS-TIME" (whether the value is a Unix time within a day of now) for a
        "Limited Device Availability" event, "monitor disconnection" for a "Device Disconnection",
        "monitor nothing" when neither came; then "done".
"""
import os
import re
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import xml_peer  # noqa: E402
from xml_peer import attrs, child_text, is_element, qname  # noqa: E402

TIMEOUT = 20.0


def login_monitor(port, user="anna"):
    """A monitor conversation that the server accepted (its "Set Monitor ID" came); None otherwise."""
    monitor = xml_peer.XmlPeer(port)
    monitor.send("<qvx:MonitorIdentification><qvx:UserName>%s</qvx:UserName>"
                 "<qvx:Password>pw</qvx:Password></qvx:MonitorIdentification>" % user)
    if monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID")) is None:
        print("monitor refused", flush=True)
        monitor.close()
        return None
    return monitor


def monitor_message(device_id, type_name, **children):
    """A "qvx:MonitorCommand" of a device with the given child elements."""
    body = "<qvx:DeviceID>%d</qvx:DeviceID>" % device_id
    body += "".join("<qvx:%s>%s</qvx:%s>" % (k, xml_peer.escape(v), k) for k, v in children.items())
    return "<qvx:MonitorCommand%s>%s</qvx:MonitorCommand>" % (attrs(Type=type_name), body)


def drain(monitor, seen):
    """Reads the monitor's documents until its own ping is answered; `seen(child)` sees every child."""
    monitor.send(xml_peer.PING)
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        root = monitor.read(deadline - time.monotonic())
        if root is None:
            return False
        for child in root:
            if is_element(child, "MaintenanceMessage", "Test Message Received"):
                return True
            seen(child)
    return False


def run_temperature(argv):
    port, device_id = int(argv[0]), int(argv[1])
    monitor = login_monitor(port)
    if monitor is None:
        return 2
    device = xml_peer.DevicePeer(port, device_id)
    device.login("Heated device")
    device.send_status("Heated device")
    device.send('<qvx:CaptureDeviceRules%s><qvx:TemperatureLimits><qvx:TemperatureLimitsEntry%s/>'
                '</qvx:TemperatureLimits></qvx:CaptureDeviceRules>'
                % (attrs(DeviceID=device_id), attrs(Name="Boiler", MinimumTemperature=10, MaximumTemperature=30)))
    for name, value in (("Boiler", 30), ("Boiler", 31), ("Boiler", 5), ("Attic", 40)):
        device.send(monitor_message(device_id, "Dynamic Temperature Reading", Name=name, Index=0, Value=value))
    if not device.sync():
        print("device unsynced", flush=True)
    readings = []

    def seen(child):
        if is_element(child, "CaptureDeviceEvent") and "Temperature" in child.get(qname("Type"), ""):
            print("event %s %s %s" % (child.get(qname("Type")), child.get(qname("Name")),
                                      child.get(qname("Value"))), flush=True)
        elif is_element(child, "MonitorCommand", "Dynamic Temperature Reading"):
            readings.append(child_text(child, "Value"))

    # The device's ping was answered after every reading was handled; the monitor's own ping then
    # comes after everything the server sent it for them.
    drain(monitor, seen)
    print("readings %d" % len(readings), flush=True)
    device.close()
    monitor.close()
    print("done", flush=True)
    return 0


def run_ready(argv):
    monitor = login_monitor(int(argv[0]))
    if monitor is None:
        return 2
    monitor.send('<qvx:MaintenanceMessage qvx:Type="Node Attributes"><qvx:ApplicationName>news peer'
                 '</qvx:ApplicationName></qvx:MaintenanceMessage>'
                 '<qvx:MaintenanceMessage qvx:Type="Send Features"/>')
    ready = monitor.wait_for(lambda c: is_element(c, "MaintenanceMessage", "Ready"))
    if ready is None:
        print("no ready", flush=True)
    else:
        print("ready recordable %s downloads %s" % (child_text(ready, "HasRecordableStorage", "absent"),
                                                    child_text(ready, "HasDownloadsFolder", "absent")),
              flush=True)
    monitor.close()
    print("done", flush=True)
    return 0


def wait_file(path):
    deadline = time.monotonic() + 60
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def write_file(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def camera_status(device_id, enable):
    """A status with one H.264 camera (25 frames a second), enabled or not ("true" / "false")."""
    return ('<qvx:CaptureDeviceStatus%s><qvx:Name>Camera device</qvx:Name><qvx:VideoChannels>'
            '<qvx:VideoChannel><qvx:Name>Camera</qvx:Name><qvx:Enable>%s</qvx:Enable>'
            '<qvx:Bitrate>400000</qvx:Bitrate><qvx:FrameRate>25</qvx:FrameRate>'
            '<qvx:CompressionAlgorithm>H264</qvx:CompressionAlgorithm></qvx:VideoChannel>'
            '</qvx:VideoChannels></qvx:CaptureDeviceStatus>' % (attrs(DeviceID=device_id), enable))


def run_disable(argv):
    port, device_id, handshake = int(argv[0]), int(argv[1]), argv[2]
    monitor = login_monitor(port)
    if monitor is None:
        return 2
    device = xml_peer.DevicePeer(port, device_id)
    device.login("Disabling device")
    by_status = len(argv) > 3 and argv[3] == "status"
    device.send(camera_status(device_id, "true"))
    device.sync()
    monitor.send('<qvx:CaptureDeviceCommand%s><qvx:MediaType>Video</qvx:MediaType><qvx:Index>0</qvx:Index>'
                 '</qvx:CaptureDeviceCommand>' % attrs(Type="Start Streaming", DeviceID=device_id))
    got = device.wait_for(lambda c: is_element(c, "CaptureDeviceCommand"))
    print("device command %s" % (got.get(qname("Type")) if got is not None else "none"), flush=True)
    write_file(os.path.join(handshake, "watching"), "1")
    if wait_file(os.path.join(handshake, "go")) and by_status:
        device.send(camera_status(device_id, "false"))
        device.sync()

        def disabled(child):
            return is_element(child, "CaptureDeviceStatus") and "false" in xml_peer.ET.tostring(child).decode()

        got = monitor.wait_for(disabled)
        print("monitor status %s" % ("false" if got is not None else "none"), flush=True)
    elif os.path.exists(os.path.join(handshake, "go")):
        device.send('<qvx:CaptureDeviceEvent%s/>' % attrs(Type="Video Channel Enabled", DeviceID=device_id,
                                                          Index=0, Value=0))
        device.sync()
        event = monitor.wait_for(lambda c: is_element(c, "CaptureDeviceEvent", "Video Channel Enabled"))
        if event is None:
            print("monitor event none", flush=True)
        else:
            print("monitor event %s %s %s" % (event.get(qname("Type")), event.get(qname("Index")),
                                              event.get(qname("Value"))), flush=True)
    # The test looks at the server while the device is still there.
    write_file(os.path.join(handshake, "told"), "1")
    wait_file(os.path.join(handshake, "checked"))
    device.close()
    monitor.close()
    print("done", flush=True)
    return 0


def run_late_device(argv):
    port, device_id, handshake = int(argv[0]), argv[1], argv[2]
    monitor = login_monitor(port)
    if monitor is None:
        return 2
    write_file(os.path.join(handshake, "in"), "1")
    config = monitor.wait_for(lambda c: is_element(c, "CaptureDeviceConfig") and c.get(qname("DeviceID")) == device_id,
                              60)
    print("monitor config %s" % (device_id if config is not None else "none"), flush=True)
    if config is not None:
        status = monitor.wait_for(lambda c: is_element(c, "CaptureDeviceStatus") and
                                  c.get(qname("DeviceID")) == device_id)
        print("monitor status %s" % (device_id if status is not None else "none"), flush=True)
    monitor.close()
    print("done", flush=True)
    return 0


def run_stalled_content(argv):
    import binary_peer  # noqa: E402 (the frame format of the binary conversations)
    port, command_path, handshake = int(argv[0]), argv[1], argv[2]
    with open(command_path, "rb") as f:
        command = f.read()
    peer = binary_peer.FramePeer(port)
    peer.send(binary_peer.xml("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                              "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>"))
    peer.send(command)
    deadline = time.monotonic() + TIMEOUT
    while True:
        body = peer.next_body(deadline)
        if body is None:
            print("no block", flush=True)
            break
        if body.startswith(b"QVX") and len(body) > 3 and body[3] in (14, 15):
            print("block", flush=True)
            write_file(os.path.join(handshake, "receiving"), "1")
            wait_file(os.path.join(handshake, "checked"))
            break
    peer.close()
    print("done", flush=True)
    return 0


def run_reroute(argv):
    port, device_id = int(argv[0]), int(argv[1])
    monitor = login_monitor(port)
    if monitor is None:
        return 2
    routes = {}
    for name in ("a", "b"):
        routes[name] = xml_peer.DevicePeer(port, device_id)
        routes[name].login("Two-route device")
        routes[name].send(camera_status(device_id, "true"))
        routes[name].sync()
    monitor.send('<qvx:CaptureDeviceCommand%s><qvx:MediaType>Video</qvx:MediaType><qvx:Index>0</qvx:Index>'
                 '</qvx:CaptureDeviceCommand>' % attrs(Type="Start Streaming", DeviceID=device_id))
    got = routes["a"].wait_for(lambda c: is_element(c, "CaptureDeviceCommand"))
    print("a command %s" % (got.get(qname("Type")) if got is not None else "none"), flush=True)
    routes["a"].close()
    got = routes["b"].wait_for(lambda c: is_element(c, "CaptureDeviceCommand"))
    if got is None:
        print("b command none", flush=True)
    else:
        indexes = ",".join(i.text or "" for i in got.iter(qname("Index")))
        print("b command %s %s %s" % (got.get(qname("Type")), child_text(got, "MediaType"), indexes), flush=True)
    gone = []
    drain(monitor, lambda c: gone.append(1) if is_element(c, "MonitorCommand", "Device Disconnection") else None)
    if gone:
        print("monitor disconnection", flush=True)
    routes["b"].close()
    monitor.close()
    print("done", flush=True)
    return 0


def run_header(argv):
    port, device_id = int(argv[0]), int(argv[1])
    monitor = login_monitor(port)
    if monitor is None:
        return 2
    device = xml_peer.DevicePeer(port, device_id)
    device.login("Header device")
    device.send(camera_status(device_id, "true"))
    device.send(monitor_message(device_id, "Set Stream Header", MediaType="Video", Index=0, DataSize=8),
                attachment=b"HDRBYTES")
    device.sync()
    got = monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Stream Header"))
    if got is None:
        print("monitor header none", flush=True)
    else:
        print("monitor header %s %s %s %s" % (child_text(got, "DeviceID"), child_text(got, "MediaType"),
                                              child_text(got, "Index"), child_text(got, "DataSize")), flush=True)
    device.close()
    monitor.close()
    print("done", flush=True)
    return 0


def device_block(device_id, transfer, size, offset, payload):
    """A device file block packet (type 15) with an empty monitor list."""
    return (b"QVX" + struct.pack("<BB", 15, 2) + struct.pack("<I", 0) +
            struct.pack("<QIIQII", size, device_id, transfer, offset, zlib.crc32(payload), len(payload)) + payload)


def run_trickle(argv):
    import binary_peer  # noqa: E402 (file blocks travel as binary packets in binary frames)
    port, device_id, handshake = int(argv[0]), int(argv[1]), argv[2]
    device = binary_peer.CommandPeer(port)
    device.send(binary_peer.xml(
        '<qvx:CaptureDeviceConfig qvx:DeviceModel="news" qvx:SoftwareVersion="1.0" qvx:DeviceID="%d">'
        '<qvx:VideoChannels qvx:Quantity="1"/></qvx:CaptureDeviceConfig>' % device_id))
    device.send(binary_peer.xml('<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Trickling device'
                                '</qvx:Name></qvx:CaptureDeviceStatus>' % device_id))
    device.ping(TIMEOUT)  # the server knows the device once the ping is answered
    write_file(os.path.join(handshake, "up"), "1")
    transfer = None
    deadline = time.monotonic() + 60
    while transfer is None:
        body = device.next_body(deadline)
        if body is None:
            break
        text = binary_peer.text_of(body).decode("utf-8", "replace")
        if 'qvx:Type="Request File Content"' in text:
            token = re.search(r'qvx:ReceiveToken="(\d+)"', text) or re.search(r"<qvx:ReceiveToken>(\d+)<", text)
            transfer = int(token.group(1)) if token else 0
    print("device command %s" % ("Request File Content" if transfer is not None else "none"), flush=True)
    sent = 0
    if transfer is not None:
        block, count = 16384, 40
        for i in range(count):
            device.send(device_block(device_id, transfer, block * count, i * block, bytes([i]) * block))
            sent += 1
            time.sleep(0.1)
        device.send(b"QVX" + struct.pack("<BB", 23, 2) + struct.pack("<III", 0, transfer, device_id))
    print("sent %d" % sent, flush=True)
    wait_file(os.path.join(handshake, "checked"))
    device.close()
    print("done", flush=True)
    return 0


def run_refuse(argv):
    port, device_id, handshake = int(argv[0]), int(argv[1]), argv[2]
    device = xml_peer.DevicePeer(port, device_id)
    device.login("Refusing device")
    device.send_status("Refusing device")
    device.sync()
    write_file(os.path.join(handshake, "up"), "1")
    got = device.wait_for(lambda c: is_element(c, "CaptureDeviceCommand", "Request File Content"), 60)
    print("device command %s" % (got.get(qname("Type")) if got is not None else "none"), flush=True)
    if got is not None:
        xml_peer.ET.register_namespace("qvx", xml_peer.NS)
        command = xml_peer.ET.tostring(got, encoding="unicode")
        device.send(monitor_message(0, "Device Command Rejected", MonitorsChain="1", Value=command)
                    .replace("<qvx:DeviceID>0</qvx:DeviceID>", ""))
        device.sync()
    wait_file(os.path.join(handshake, "checked"))
    device.close()
    print("done", flush=True)
    return 0


def run_limited(argv):
    port, device_id, handshake = int(argv[0]), int(argv[1]), argv[2]
    monitor = login_monitor(port)
    if monitor is None:
        return 2
    device = xml_peer.DevicePeer(port, device_id)
    device.login("Sleepy device")
    device.send_status("Sleepy device")
    device.sync()
    write_file(os.path.join(handshake, "up"), "1")
    wait_file(os.path.join(handshake, "go"))
    device.close()

    def news(child):
        return (is_element(child, "CaptureDeviceEvent", "Limited Device Availability") or
                is_element(child, "MonitorCommand", "Device Disconnection"))

    got = monitor.wait_for(news)
    if got is None:
        print("monitor nothing", flush=True)
    elif is_element(got, "MonitorCommand"):
        print("monitor disconnection", flush=True)
    else:
        value = int(got.get(qname("Value"), "0"))
        print("monitor event %s %s" % (got.get(qname("Type")), abs(value - time.time()) < 86400), flush=True)
    monitor.close()
    print("done", flush=True)
    return 0


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "limited":
        return run_limited(sys.argv[2:])
    if len(sys.argv) >= 5 and sys.argv[1] == "trickle":
        return run_trickle(sys.argv[2:])
    if len(sys.argv) >= 5 and sys.argv[1] == "refuse":
        return run_refuse(sys.argv[2:])
    if len(sys.argv) >= 4 and sys.argv[1] == "header":
        return run_header(sys.argv[2:])
    if len(sys.argv) >= 4 and sys.argv[1] == "reroute":
        return run_reroute(sys.argv[2:])
    if len(sys.argv) >= 5 and sys.argv[1] == "stalled-content":
        return run_stalled_content(sys.argv[2:])
    if len(sys.argv) >= 5 and sys.argv[1] == "late-device":
        return run_late_device(sys.argv[2:])
    if len(sys.argv) >= 5 and sys.argv[1] == "disable":
        return run_disable(sys.argv[2:])
    if len(sys.argv) >= 3 and sys.argv[1] == "ready":
        return run_ready(sys.argv[2:])
    if len(sys.argv) >= 4 and sys.argv[1] == "temperature":
        return run_temperature(sys.argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
