"""A relay server in Python holds TCP 12654 and UDP 12655: the utility falls back to Remote Server and
connects to it. The server introduces itself and gives the conversation its UDP port and a connection
token ("Set UDP Port Number", "Set Connection Token"); the utility names its conversation's datagram
side with that token: one connection-token packet (type 10) from its own UDP port to 12655, which the
server answers with a token packet of its own. The token packet must come once, as a datagram (never
on the TCP conversation), and the utility keeps its conversation.

Usage: datagram_side_server.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import socket
import struct
import sys
import time

from programtest import check, drain, main, stop
from sensorweb import start_program

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from binary_peer import frame, xml  # noqa: E402
from xml_peer import CONNECTION_TOKEN, token_datagram  # noqa: E402

TOKEN = 0x00C0FFEE
SERVER_TOKEN = 4242
TIMEOUT = 20.0


def received_within(sock, seconds):
    """What `sock` received within `seconds`, and whether the peer closed it meanwhile."""
    data = b""
    deadline = time.monotonic() + seconds
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return data, False
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, False
        if not chunk:
            return data, True
        data += chunk


def body():
    program, work = sys.argv[1], sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 12654))
    listener.listen(4)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 12655))
    process = None
    peer = None
    try:
        process, output = start_program(program, os.path.join(work, "data"))
        drain(output)
        listener.settimeout(TIMEOUT)
        peer, _ = listener.accept()
        # The utility's remote conversation speaks binary frames; these carry XML in the clear.
        peer.sendall(frame(xml('<qvx:MaintenanceMessage qvx:Type="Node Attributes"/>'
                               '<qvx:MaintenanceMessage qvx:Type="Set UDP Port Number"><qvx:PortNumber>12655'
                               '</qvx:PortNumber></qvx:MaintenanceMessage>'
                               '<qvx:MaintenanceMessage qvx:Type="Set Connection Token"><qvx:ConnectionToken>%d'
                               '</qvx:ConnectionToken></qvx:MaintenanceMessage>' % TOKEN)))
        udp.settimeout(TIMEOUT)
        try:
            data, source = udp.recvfrom(2048)
        except socket.timeout:
            check(False, "no datagram came; the utility's log:\n" + output.text[-3000:])
        check(len(data) >= 9 and data[:3] == b"QVX" and data[3] == CONNECTION_TOKEN,
              "the first datagram is no connection-token packet: %r" % data)
        check(struct.unpack("<I", data[5:9])[0] == TOKEN, "the token packet carries another token: %r" % data)
        udp.sendto(token_datagram(CONNECTION_TOKEN, SERVER_TOKEN), source)
        # Nothing more on the datagram side for a while: the token went once.
        udp.settimeout(1.5)
        try:
            extra, _ = udp.recvfrom(2048)
            check(not (len(extra) >= 4 and extra[3] == CONNECTION_TOKEN), "the token packet came twice")
        except socket.timeout:
            pass
        # The conversation lives on, and no token packet travelled on it.
        received, closed = received_within(peer, 0.5)
        check(not closed, "the utility closed its conversation:\n" + output.text[-3000:])
        check(b"QVX\x0a" not in received, "a token packet came on the TCP conversation")
        print("token from port %d" % source[1], flush=True)
        check(stop(process) == 0, "the utility did not exit with 0")
        process = None
    finally:
        if peer is not None:
            peer.close()
        if process is not None:
            process.kill()
            process.wait()
        listener.close()
        udp.close()


main(body)
