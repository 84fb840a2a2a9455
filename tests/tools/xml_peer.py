#!/usr/bin/env python3
"""A peer of the relay server's XML message protocol, on loopback only. Every wait is bounded.

Framing: each message is one UTF-8 XML document whose root is "qvx:Message" (namespace
urn:quorvex:qvx); a document ends with "</qvx:Message>". When the record in it declares an
attachment ("qvx:DataSize"), the document is followed by one zero byte and the attachment bytes.

Library use (other roles import this module):

    peer = XmlPeer(port)                     # connects to 127.0.0.1:port
    peer.send(element_text)                  # wraps one or more child elements in a qvx:Message
    doc = peer.read(timeout)                 # next document as an ElementTree root, None on timeout
    peer.wait_for(lambda child: ..., timeout)  # first child element matching the predicate

    device = DevicePeer(port, device_id, password)
    device.login(name)                       # "qvx:CaptureDeviceConfig"
    device.send_status(name), send_rules(), send_extension(), send_event(type_name, index)
    device.answer_command(timeout)           # waits for a command, answers with a text message

Command line (used by the C++ tests; prints one line per observation, "done" at the end):

    xml_peer.py device PORT DEVICE_ID PASSWORD NAME [answer]
        logs in, sends status, rules, status extension and an event
        ("Input Port Value Set"), prints "sent"; with "answer" then waits for one capture-device command,
        prints "command TYPE CHAIN", answers it with a "Monitor Text Message" carrying the chain,
        and waits for the server to close or for a bounded time.

    xml_peer.py streamer PORT DEVICE_ID PASSWORD
        a mobile streaming application (application type 15 in its "Node Attributes") logs in as
        the device and syncs; prints "error TEXT" for a maintenance "Error" the server sent before the
        sync's answer, else "admitted"; then "done".

    xml_peer.py events PORT DEVICE_ID PASSWORD COUNT
        logs in, reports its status and sends COUNT "Input Port Value Set" events (the i-th with
        Index i, eight to a document); prints "sent COUNT synced BOOL" once the server has handled
        them (a ping's answer), then "done".

    xml_peer.py pair PORT DEVICE_ID PASSWORD HANDSHAKE_DIR
        a monitor and a device together. The monitor logs in as "anna" and prints its monitor id; the
        device logs in and reports; the monitor prints what reaches it ("monitor config ...",
        "monitor event ..."), sends "Set Device Name" with the chain "1"; the device prints the
        command and answers with a "Monitor Text Message" on the chain it got; the monitor prints the
        reply. Then HANDSHAKE_DIR/device_up is written and the device stays until HANDSHAKE_DIR/checked
        exists; finally it disconnects and the monitor prints the "Device Disconnection" it gets.

    xml_peer.py program PROGRAM DATA_ROOT
        starts PROGRAM headless with --data-root DATA_ROOT (the relay server on 12654; run it inside a
        network namespace of its own), runs the device role against it as device 2001, stops it with
        SIGTERM and prints "program exit CODE" and every events history line under DATA_ROOT
        ("event NAME" per line).

    xml_peer.py program-pair PROGRAM WORK
        the "pair" run against PROGRAM started headless (inside a network namespace of its own) with
        --data-root WORK/data and monitor_peer's access file in WORK (anna; device 2001 with "devpw").
        While the device is connected a second monitor logs in, says "Ready" and prints the device's
        introduction it gets ("late KIND,... secrets=BOOL"). Then "program exit CODE" and the events
        history lines as in "program".

    xml_peer.py idle-device PROGRAM WORK
        PROGRAM started headless (inside a network namespace of its own) with monitor_peer's access
        file; device 2001 logs in while no monitor is connected and stays for two and a half seconds
        (two rounds of the server's every-second news): prints "unforwarded N", the number of "Unable
        to forward monitor message" lines the program logged meanwhile. Then the monitor anna logs in,
        says "Ready" and prints for the program's own device and for 2001 whether the configuration it
        got is stamped with the time of sending ("config own fresh=BOOL", "config 2001 fresh=BOOL":
        its "qvx:Timestamp" within a minute of this machine's clock). Then "program exit CODE".

    xml_peer.py remote PROGRAM WORK
        two instances of PROGRAM (inside a network namespace of its own): the first with the access
        file serves 12654, where the monitor anna logs in; the second finds the ports taken and
        connects to the first in Remote mode as a capture device. Prints what the monitor gets of that
        device ("monitor config remote ...", "monitor status remote"), sends it "Set Device Name" and
        prints the "Device Rename" event that answers; stops the second ("remote exit CODE") and prints
        the "Device Disconnection" the monitor gets, then "program exit CODE" of the first and its
        events history lines as in "program".
"""
import glob
import re
import select
import signal
import subprocess
import os
import socket
import struct
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

NS = "urn:quorvex:qvx"
Q = "{%s}" % NS
END = b"</qvx:Message>"
START = b"<"
TIMEOUT = 10.0
MAX_DOCUMENT = 0x100000


def qname(local):
    """The ElementTree name of a "qvx:" element or attribute."""
    return Q + local


def wrap(children):
    """One qvx:Message document holding the given child element texts, as UTF-8 bytes."""
    if isinstance(children, (list, tuple)):
        children = "".join(children)
    return ('<qvx:Message xmlns:qvx="%s">%s</qvx:Message>' % (NS, children)).encode("utf-8")


def attrs(**values):
    """qvx: attributes from keyword arguments (None values are left out)."""
    return "".join(' qvx:%s=%s' % (k, quoteattr(str(v))) for k, v in values.items() if v is not None)


class XmlPeer:
    """One conversation with the server's XML protocol."""

    def __init__(self, port, host="127.0.0.1", timeout=TIMEOUT):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.closed = False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, children, attachment=b""):
        data = wrap(children)
        if attachment:
            data += b"\0" + attachment
        self.sock.sendall(data)

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or self.closed:
            return False
        # select, not the socket's timeout: that one is shared with sendall, which a short
        # read timeout left behind would make give up on a slow server.
        if not select.select([self.sock], [], [], remaining)[0]:
            return False
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        except OSError:
            self.closed = True
            return False
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        if len(self.buffer) > 4 * MAX_DOCUMENT:
            raise ValueError("peer sent more than it may hold")
        return True

    def read_bytes(self, timeout=TIMEOUT):
        """The next whole document as bytes, None on timeout or when the server closed."""
        deadline = time.monotonic() + timeout
        while True:
            start = self.buffer.find(START)
            if start > 0:
                # A zero byte and an attachment (or keep-alive bytes) before the next document.
                self.buffer = self.buffer[start:]
            end = self.buffer.find(END)
            if end >= 0:
                document = self.buffer[: end + len(END)]
                self.buffer = self.buffer[end + len(END):]
                return document
            if not self._fill(deadline):
                return None

    def read(self, timeout=TIMEOUT):
        """The next document as an ElementTree root; None on timeout or close."""
        document = self.read_bytes(timeout)
        if document is None:
            return None
        return ET.fromstring(document)

    def wait_for(self, predicate, timeout=TIMEOUT):
        """The first child element of an arriving document for which predicate(child) holds."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            root = self.read(remaining)
            if root is None:
                return None
            for child in root:
                if predicate(child):
                    return child
                # A command that came while waiting for something else is kept for answer_command.
                if is_element(child, "CaptureDeviceCommand"):
                    self.__dict__.setdefault("held_commands", []).append(child)

    def sync(self, timeout=TIMEOUT):
        """Sends a maintenance "Test Message" and waits for its answer: every message sent before it
        has been handled by then. False when no answer came."""
        self.send('<qvx:MaintenanceMessage qvx:Type="Test Message"/>')
        return self.wait_for(lambda c: is_element(c, "MaintenanceMessage"), timeout) is not None

    def wait_closed(self, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while not self.closed and self._fill(deadline):
            self.buffer = b""
        return self.closed


def is_element(child, local, type_name=None):
    if child.tag != qname(local):
        return False
    return type_name is None or child.get(qname("Type")) == type_name


def child_text(element, local, default=""):
    found = element.find(qname(local))
    return found.text or "" if found is not None else default


class DevicePeer(XmlPeer):
    """A remote capture device: logs in with its id and password and reports its records."""

    def __init__(self, port, device_id, password="", host="127.0.0.1", timeout=TIMEOUT):
        super().__init__(port, host, timeout)
        self.device_id = int(device_id)
        self.password = password

    def login(self, name="Python device", video_channels=1, sms_code=None):
        self.send('<qvx:CaptureDeviceConfig%s><qvx:VideoChannels%s/></qvx:CaptureDeviceConfig>' % (
            attrs(DeviceModel="xml_peer", SoftwareVersion="1.0", DeviceID=self.device_id,
                  Password=self.password or None, SMSCommandAuthCode=sms_code),
            attrs(Quantity=video_channels)))

    def send_status(self, name="Python device"):
        self.send('<qvx:CaptureDeviceStatus%s><qvx:Name>%s</qvx:Name></qvx:CaptureDeviceStatus>' % (
            attrs(DeviceID=self.device_id), escape(name)))

    def send_rules(self):
        self.send('<qvx:CaptureDeviceRules%s/>' % attrs(DeviceID=self.device_id))

    def send_extension(self, partial_power=0.5):
        self.send('<qvx:CaptureDeviceStatusExtension%s><qvx:Battery%s/></qvx:CaptureDeviceStatusExtension>'
                  % (attrs(DeviceID=self.device_id), attrs(PartialPower=partial_power)))

    def send_event(self, type_name, index=None, device_id=None):
        self.send('<qvx:CaptureDeviceEvent%s/>' % attrs(
            Type=type_name, DeviceID=self.device_id if device_id is None else device_id, Index=index))

    def send_text_message(self, chain, text):
        """A "Monitor Text Message" to the monitors on `chain` (the reply path of a command)."""
        self.send('<qvx:MonitorCommand%s><qvx:DeviceID>%d</qvx:DeviceID>'
                  '<qvx:MonitorsChain>%s</qvx:MonitorsChain></qvx:MonitorCommand>' % (
                      attrs(Type="Monitor Text Message", Text=text), self.device_id, escape(chain)))

    def answer_command(self, timeout=TIMEOUT, text="done"):
        """Waits for a capture-device command and answers it; returns (type, chain) or None."""
        held = self.__dict__.get("held_commands")
        command = held.pop(0) if held else self.wait_for(lambda c: is_element(c, "CaptureDeviceCommand"), timeout)
        if command is None:
            return None
        chain = command.get(qname("MonitorsChain"), "")
        self.send_text_message(chain, text)
        return command.get(qname("Type"), ""), chain


def escape(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def run_device(argv):
    port, device_id, password, name = int(argv[0]), int(argv[1]), argv[2], argv[3]
    answer = len(argv) > 4 and argv[4] == "answer"
    peer = DevicePeer(port, device_id, password)
    try:
        peer.login(name)
        peer.send_status(name)
        peer.send_rules()
        peer.send_extension()
        peer.send_event("Input Port Value Set", 0)
        # Every "Error" the server answers before the test message's answer is printed.
        errors = []
        peer.send(PING)
        peer.wait_for(lambda c: (is_element(c, "MaintenanceMessage", "Error")
                                 and errors.append(child_text(c, "Error")))
                      or is_element(c, "MaintenanceMessage", "Test Message Received"))
        for error in errors:
            print("error " + error, flush=True)
        print("sent", flush=True)
        if answer:
            result = peer.answer_command()
            if result is None:
                print("no command", flush=True)
            else:
                print("command %s %s" % result, flush=True)
            peer.wait_closed(TIMEOUT)
    finally:
        peer.close()
    print("done", flush=True)
    return 0


PING = '<qvx:MaintenanceMessage qvx:Type="Test Message"/>'


def run_streamer(argv):
    port, device_id, password = int(argv[0]), int(argv[1]), argv[2]
    peer = DevicePeer(port, device_id, password)
    try:
        peer.send('<qvx:MaintenanceMessage qvx:Type="Node Attributes"><qvx:ApplicationName>streamer'
                  '</qvx:ApplicationName><qvx:ApplicationType>Diagnostics Tool</qvx:ApplicationType>'
                  '</qvx:MaintenanceMessage>')
        peer.login("Streamer")
        peer.send(PING)
        answer = peer.wait_for(lambda c: is_element(c, "MaintenanceMessage", "Error")
                               or is_element(c, "MaintenanceMessage", "Test Message Received"))
        if answer is None:
            print("no answer", flush=True)
        elif is_element(answer, "MaintenanceMessage", "Error"):
            print("error " + child_text(answer, "Error"), flush=True)
        else:
            print("admitted", flush=True)
    finally:
        peer.close()
    print("done", flush=True)
    return 0


def wait_file(path, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def read_written_file(path, timeout=TIMEOUT):
    """The stripped content of PATH once it exists and is not empty (a writer that does not rename
    a whole file into place may leave it empty for a moment); None after TIMEOUT seconds."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return text
        except FileNotFoundError:
            pass
        if time.monotonic() > deadline:
            return None
        time.sleep(0.01)


def write_file(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def ping_answered(peer, timeout=TIMEOUT):
    """Pings over the conversation and reads until the answer ("Test Message Received"); False on
    close or timeout."""
    try:
        peer.send(PING)
    except OSError:
        return False
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        root = peer.read(deadline - time.monotonic())
        if root is None:
            return False
        for child in root:
            if is_element(child, "MaintenanceMessage") and child.get(qname("Type"), "") == "Test Message Received":
                return True
    return False


# Datagram packet types of the server's UDP side.
CONNECTION_TOKEN, ECHO_REQUEST, DATAGRAM_PING, DATAGRAM_PONG = 10, 16, 25, 26
# The server's keep-alive datagrams: 25 ping, 9 (a ping that is still unanswered), 11 (the datagram
# side has been idle long).
KEEP_ALIVES = (DATAGRAM_PING, 9, 11)


def datagram(packet_type, body=b""):
    """A datagram: "QVX", packet type (u8), version 2 (u8), then `body`."""
    return b"QVX" + struct.pack("<BB", packet_type, 2) + body


def token_datagram(packet_type, token, *words):
    """A datagram carrying a token (u32 little-endian) and then `words` (u32 each)."""
    return datagram(packet_type, struct.pack("<%dI" % (1 + len(words)), token, *words))


class TokenConversation:
    """An XML conversation over TCP together with the UDP socket that names its datagram side with a
    connection-token packet. The test that runs the peer learns the conversation's token from the
    server and hands it over through a handshake directory. Loopback only; close() (or a `with`
    block) closes both sockets."""

    def __init__(self, tcp_port, udp_port):
        self.server = ("127.0.0.1", udp_port)
        self.peer = XmlPeer(tcp_port)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        self.peer.close()
        self.udp.close()

    def token_from(self, handshake):
        """Writes HANDSHAKE/connected and waits (60 s at most) for HANDSHAKE/token; the token, or None
        after printing "no token"."""
        write_file(os.path.join(handshake, "connected"), "1")
        token = read_written_file(os.path.join(handshake, "token"), 60)
        if token is None or not token.isdigit():
            print("no token", flush=True)
            return None
        return int(token)

    def open(self, handshake):
        """Pings over TCP (the conversation exists once the answer is in), takes the token from the test
        (see token_from) and names the datagram side with it (see name_datagram_side); the token, or
        None after printing "first ping unanswered" or "no token"."""
        if not ping_answered(self.peer):
            print("first ping unanswered", flush=True)
            return None
        token = self.token_from(handshake)
        if token is not None:
            self.name_datagram_side(token)
        return token

    def send(self, data):
        self.udp.sendto(data, self.server)

    def receive(self, timeout):
        """The next datagram that reaches the UDP socket, None after `timeout` seconds."""
        self.udp.settimeout(timeout)
        try:
            return self.udp.recv(100)
        except socket.timeout:
            return None

    def name_datagram_side(self, token):
        """Sends the connection-token packet and prints the server's answer: "answer TYPE TOKEN",
        "answer short" or "answer none"."""
        self.send(token_datagram(CONNECTION_TOKEN, token))
        data = self.receive(TIMEOUT)
        if data is None:
            answer = "none"
        else:
            answer = "%d %d" % (data[3], struct.unpack("<I", data[5:9])[0]) if len(data) >= 9 else "short"
        print("answer %s" % answer, flush=True)


def pair_session(port, device_id, password, while_connected, connect=None):
    """The monitor and device of "pair" against the server on `port`; `while_connected()` runs while
    the device is still connected, after the command's reply. `connect(factory)` makes each peer
    (a retrying one for a program that is still starting); by default they connect at once."""
    connect = connect or (lambda factory: factory())
    monitor = connect(lambda: XmlPeer(port))
    monitor.send("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                 "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>")
    accepted = monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID"))
    print("monitor id %s" % (child_text(accepted, "MonitorID") if accepted is not None else "none"), flush=True)
    device = connect(lambda: DevicePeer(port, device_id, password))
    device.login("Pair device", sms_code="4321")
    device.send_status("Pair device")
    device.send_rules()
    device.send_extension()
    print("device sent", flush=True)
    config = monitor.wait_for(lambda c: is_element(c, "CaptureDeviceConfig"))
    if config is None:
        print("monitor no config", flush=True)
    else:
        secret = bool(config.get(qname("Password"))) or bool(config.get(qname("SMSCommandAuthCode")))
        print("monitor config %s secrets=%s" % (config.get(qname("DeviceID")), secret), flush=True)
    # The records that follow the configuration, in the order they reach the monitor, up to the event.
    device.send_event("Input Port Value Set", 0)
    seen = []

    def note(child):
        if is_element(child, "CaptureDeviceEvent"):
            return True
        local = child.tag[len(Q):] if child.tag.startswith(Q) else child.tag
        if local.startswith("CaptureDevice") and local not in seen:
            seen.append(local)
        return False

    event = monitor.wait_for(note)
    print("monitor records %s" % ",".join(seen), flush=True)
    print("monitor event %s" % (event.get(qname("Type")) if event is not None else "none"), flush=True)
    monitor.send('<qvx:CaptureDeviceCommand%s/>' % attrs(Type="Set Device Name", DeviceID=device_id,
                                                        MonitorsChain="1", Name="renamed"))
    answered = device.answer_command(text="renamed")
    print("device command %s" % ("%s %s" % answered if answered else "none"), flush=True)
    reply = monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Monitor Text Message"))
    if reply is None:
        print("monitor reply none", flush=True)
    else:
        print("monitor reply %s chain=%s" % (reply.get(qname("Text")), child_text(reply, "MonitorsChain")),
              flush=True)
    while_connected()
    device.close()
    gone = monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Device Disconnection"))
    print("monitor disconnection %s" % (child_text(gone, "DeviceID") if gone is not None else "none"), flush=True)
    monitor.close()


def run_pair(argv):
    port, device_id, password, handshake = int(argv[0]), int(argv[1]), argv[2], argv[3]

    def checked_by_the_test():
        # The test checks what needs the device connected, then lets it go.
        write_file(os.path.join(handshake, "device_up"), "1")
        wait_file(os.path.join(handshake, "checked"))

    pair_session(port, device_id, password, checked_by_the_test)
    print("done", flush=True)
    return 0


def events_text(data_root):
    text = b""
    for path in sorted(glob.glob(os.path.join(data_root, "**", "EventsLog_*.txt"), recursive=True)):
        text += open(path, "rb").read()
    return text


def start_headless_program(program, arguments, output=subprocess.DEVNULL):
    """Starts the program with the headless view and no display; the process."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    return subprocess.Popen([program, "--view", "headless"] + arguments, stdout=output,
                            stderr=subprocess.STDOUT if output is not subprocess.DEVNULL else subprocess.DEVNULL,
                            env=env)


def connect_device(process, device_id, password, port=12654):
    """A device peer connected to the program's port, retried until it listens; None (after printing
    "program not listening") when it never does or the program ends first."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            return DevicePeer(port, device_id, password)
        except OSError:
            if time.monotonic() > deadline or process.poll() is not None:
                print("program not listening", flush=True)
                return None
            time.sleep(0.05)


def stop_program(process):
    """SIGTERM, then its exit code (killed after TIMEOUT)."""
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait()


def run_program(argv):
    program, data_root = argv[0], argv[1]
    process = start_headless_program(program, ["--data-root", data_root])
    try:
        peer = connect_device(process, 2001, "")
        if peer is None:
            return 1
        peer.login("Program device")
        peer.send_status("Program device")
        peer.send_event("Input Port Value Set", 0)
        print("synced %s" % peer.sync(), flush=True)
        peer.close()
        # The departure is written when the server has handled the close: wait for it, bounded.
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and b"Device Disconnected" not in events_text(data_root):
            time.sleep(0.05)
    finally:
        code = stop_program(process)
    print("program exit %d" % code, flush=True)
    print_events(data_root)
    print("done", flush=True)
    return 0


# How long a starting program may take to listen or print its device id (a sanitizer build on a
# loaded machine starts slowly).
START_TIMEOUT = 60.0


def connect_retrying(process):
    """A `connect` for pair_session: retries a peer's connection until the program listens; raises
    the last OSError when it never does within START_TIMEOUT or the program ends first."""
    def connect(factory):
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                return factory()
            except OSError:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise
                time.sleep(0.05)
    return connect


# The remote run's access file: anna must log in (no loopback trust); a device the file does not
# list (the second instance, whose id is drawn at start) is accepted.
REMOTE_ACCESS_FILE = """<Access DefaultLevel='1' AcceptUnknownUsers='false' AcceptUnknownDevices='true'
 LoopbackTrust='false'><User Name='anna' Password='annapw' Level='8'/></Access>
"""


def write_access_file(work, text=None):
    """An access file in WORK, 0600: `text`, by default monitor_peer's (anna level 8; device 2001 with
    "devpw")."""
    if text is None:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from monitor_peer import ACCESS_FILE
        text = ACCESS_FILE
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(text)
    os.chmod(access, 0o600)
    return access


def print_events(data_root):
    for line in events_text(data_root).split(b"\r\n"):
        found = re.search(rb'qvx:Type="([^"]*)"', line)
        if found:
            print("event %s" % found.group(1).decode("utf-8"), flush=True)


def late_monitor_introduction(port, device_id):
    """A monitor that logs in while the device is connected and says "Ready": prints the records of
    the device's introduction it gets, in order, up to the status extension ("late KIND,..." where a
    maintenance message is its type), and whether the configuration carried a secret."""
    monitor = XmlPeer(port)
    try:
        monitor.send("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                     "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>")
        if monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID")) is None:
            print("late refused", flush=True)
            return
        monitor.send('<qvx:MaintenanceMessage qvx:Type="Ready"/>')
        kinds = []
        secret = [False]

        def note(child):
            if child.get(qname("DeviceID")) != str(device_id) and child_text(child, "DeviceID") != str(device_id):
                return False
            local = child.tag[len(Q):] if child.tag.startswith(Q) else child.tag
            if local == "MaintenanceMessage":
                local = child.get(qname("Type"), "")
            if local == "CaptureDeviceConfig":
                secret[0] = bool(child.get(qname("Password"))) or bool(child.get(qname("SMSCommandAuthCode")))
            kinds.append(local)
            return local == "CaptureDeviceStatusExtension"

        done = monitor.wait_for(note)
        print("late %s%s secrets=%s" % (",".join(kinds), "" if done is not None else ",(timeout)", secret[0]),
              flush=True)
    finally:
        monitor.close()


def run_program_pair(argv):
    program, work = argv[0], argv[1]
    data_root = os.path.join(work, "data")
    log = open(os.path.join(work, "program.log"), "wb")
    process = start_headless_program(program, ["--data-root", data_root, "--access-file",
                                               write_access_file(work)], log)
    try:
        pair_session(12654, 2001, "devpw", lambda: late_monitor_introduction(12654, 2001),
                     connect_retrying(process))
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and b"Device Disconnected" not in events_text(data_root):
            time.sleep(0.05)
    finally:
        code = stop_program(process)
        log.close()
    print("program exit %d" % code, flush=True)
    print_events(data_root)
    print("done", flush=True)
    return 0


def run_idle_device(argv):
    program, work = argv[0], argv[1]
    log_path = os.path.join(work, "program.log")
    log = open(log_path, "wb")
    process = start_headless_program(program, ["--data-root", os.path.join(work, "data"), "--access-file",
                                               write_access_file(work)], log)
    device = monitor = None
    try:
        own_id = wait_device_id(log_path, process)
        device = connect_retrying(process)(lambda: DevicePeer(12654, 2001, "devpw"))
        device.login("Idle device")
        device.send_status("Idle device")
        device.sync()
        time.sleep(2.5)
        with open(log_path, "rb") as f:
            print("unforwarded %d" % f.read().count(b"Unable to forward monitor message"), flush=True)
        monitor = XmlPeer(12654)
        monitor.send("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                     "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>")
        monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID"))
        monitor.send('<qvx:MaintenanceMessage qvx:Type="Ready"/>')
        stamps = {}

        def note(child):
            if is_element(child, "CaptureDeviceConfig"):
                stamps[child.get(qname("DeviceID"))] = int(child_text(child, "Timestamp", "0") or "0")
            return str(own_id) in stamps and "2001" in stamps

        monitor.wait_for(note)
        for name, device_id in (("own", str(own_id)), ("2001", "2001")):
            fresh = device_id in stamps and abs(stamps[device_id] - time.time()) < 60
            print("config %s fresh=%s" % (name, fresh), flush=True)
    finally:
        for peer in (device, monitor):
            if peer is not None:
                peer.close()
        code = stop_program(process)
        log.close()
    print("program exit %d" % code, flush=True)
    print("done", flush=True)
    return 0


def wait_device_id(log_path, process):
    """The "Device ID: N" a headless program prints at start (None when it does not within
    START_TIMEOUT)."""
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline and process.poll() is None:
        with open(log_path, "rb") as f:
            found = re.search(rb"Device ID: (\d+)", f.read())
        if found:
            return int(found.group(1))
        time.sleep(0.05)
    return None


def run_remote(argv):
    program, work = argv[0], argv[1]
    first_log = open(os.path.join(work, "first.log"), "wb")
    second_log_path = os.path.join(work, "second.log")
    second_log = open(second_log_path, "wb")
    first_root = os.path.join(work, "first")
    first = start_headless_program(program, ["--data-root", first_root, "--access-file",
                                             write_access_file(work, REMOTE_ACCESS_FILE)], first_log)
    second = None
    monitor = None
    try:
        monitor = connect_retrying(first)(lambda: XmlPeer(12654))
        monitor.send("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                     "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>")
        accepted = monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID"))
        print("monitor id %s" % ("none" if accepted is None else "given"), flush=True)
        # The second instance finds the ports taken and connects to the first as its device.
        second = start_headless_program(program, ["--data-root", os.path.join(work, "second")], second_log)
        device_id = wait_device_id(second_log_path, second)
        print("remote id %s" % ("none" if device_id is None else "drawn"), flush=True)
        if device_id is None:
            return 1
        mine = lambda c: c.get(qname("DeviceID")) == str(device_id) or child_text(c, "DeviceID") == str(device_id)
        config = monitor.wait_for(lambda c: is_element(c, "CaptureDeviceConfig") and mine(c), 30)
        if config is None:
            print("monitor no config", flush=True)
        else:
            secret = bool(config.get(qname("Password"))) or bool(config.get(qname("SMSCommandAuthCode")))
            print("monitor config remote secrets=%s" % secret, flush=True)
        status = monitor.wait_for(lambda c: is_element(c, "CaptureDeviceStatus") and mine(c))
        print("monitor status %s" % ("remote" if status is not None else "none"), flush=True)
        # A command of the monitor reaches the program's capture device; its answer is the rename event.
        monitor.send('<qvx:CaptureDeviceCommand%s><qvx:Name>renamed-remote</qvx:Name></qvx:CaptureDeviceCommand>'
                     % attrs(Type="Set Device Name", DeviceID=device_id, MonitorsChain="1"))
        event = monitor.wait_for(lambda c: is_element(c, "CaptureDeviceEvent", "Device Rename") and mine(c), 20)
        print("monitor event %s" % ("none" if event is None else "Device Rename " + (
            event.get(qname("Name")) or child_text(event, "Name"))), flush=True)
        code = stop_program(second)
        second = None
        print("remote exit %d" % code, flush=True)
        gone = monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Device Disconnection") and mine(c), 20)
        print("monitor disconnection %s" % ("remote" if gone is not None else "none"), flush=True)
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline and b"Device Disconnected" not in events_text(first_root):
            time.sleep(0.05)
    finally:
        if monitor is not None:
            monitor.close()
        if second is not None:
            stop_program(second)
        code = stop_program(first)
        first_log.close()
        second_log.close()
    print("program exit %d" % code, flush=True)
    print_events(first_root)
    print("done", flush=True)
    return 0


def run_events(argv):
    """Logs in and sends COUNT "Input Port Value Set" events, the i-th with Index i (so no two
    neighbours are duplicates), a few to a document as a busy device batches them; then syncs."""
    port, device_id, password, count = int(argv[0]), int(argv[1]), argv[2], int(argv[3])
    peer = DevicePeer(port, device_id, password)
    try:
        peer.login("Busy device")
        peer.send_status("Busy device")
        batch = 8
        for first in range(0, count, batch):
            peer.send(["<qvx:CaptureDeviceEvent%s/>" % attrs(Type="Input Port Value Set", DeviceID=device_id,
                                                             Index=i, Value=i % 2)
                       for i in range(first, min(first + batch, count))])
        print("sent %d synced %s" % (count, peer.sync(60)), flush=True)
    finally:
        peer.close()
    print("done", flush=True)
    return 0


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "program":
        return run_program(sys.argv[2:])
    if len(sys.argv) >= 6 and sys.argv[1] == "device":
        return run_device(sys.argv[2:])
    if len(sys.argv) >= 6 and sys.argv[1] == "pair":
        return run_pair(sys.argv[2:])
    if len(sys.argv) >= 4 and sys.argv[1] == "program-pair":
        return run_program_pair(sys.argv[2:])
    if len(sys.argv) >= 4 and sys.argv[1] == "idle-device":
        return run_idle_device(sys.argv[2:])
    if len(sys.argv) >= 4 and sys.argv[1] == "remote":
        return run_remote(sys.argv[2:])
    if len(sys.argv) >= 5 and sys.argv[1] == "streamer":
        return run_streamer(sys.argv[2:])
    if len(sys.argv) >= 6 and sys.argv[1] == "events":
        return run_events(sys.argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
