"""A relay server peer for outgoing conversations: listens on loopback, writes its port to a file,
accepts one conversation, reads one "qvx:Message" document, answers with one of its own and waits
for the conversation to end. Prints the document it received. Every wait is bounded."""
import socket
import sys

END = b"</qvx:Message>"
REPLY = (b'<qvx:Message xmlns:qvx="urn:quorvex:qvx">'
         b'<qvx:CaptureDeviceEvent qvx:Type="Welcome"/></qvx:Message>')


def main():
    port_file = sys.argv[1]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(20)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    conn, _ = server.accept()
    conn.settimeout(20)
    data = b""
    while END not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    conn.sendall(REPLY)
    while True:  # until the conversation ends
        try:
            if not conn.recv(4096):
                break
        except socket.timeout:
            break
    conn.close()
    sys.stdout.write(data.decode("utf-8", "replace") + "\n")


main()
