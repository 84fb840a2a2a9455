"""An RTSP or HTTP server stand-in for the client conversations' keep-alives: listens on loopback,
writes its port to a file (written under a temporary name, then renamed), accepts conversations and
answers every request: "OPTIONS * RTSP/1.0" with "RTSP/1.0 200 OK" and the request's CSeq, "HEAD" and
"GET" with "HTTP/1.1 200 OK" (HEAD with a Content-Length and no body). Once it has answered COUNT
requests of the keep-alive method (OPTIONS or HEAD) it prints one line per request it read
("<connection number> <request line>") and ends. Every wait is bounded."""
import os
import select
import socket
import sys
import time

LIMIT_SECONDS = 60


def reply_for(request_line, headers):
    cseq = headers.get("CSeq", "0")
    if request_line.startswith("OPTIONS ") and request_line.endswith(" RTSP/1.0"):
        return ("RTSP/1.0 200 OK\r\nCSeq: %s\r\nPublic: OPTIONS, ANNOUNCE, SETUP, RECORD\r\n\r\n" % cseq).encode()
    if request_line.startswith("HEAD "):
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"
    if request_line.startswith("GET "):
        return b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"
    return b"RTSP/1.0 501 Not Implemented\r\nCSeq: %s\r\n\r\n" % cseq.encode()


def main():
    port_file, method, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    deadline = time.monotonic() + LIMIT_SECONDS
    seen = []
    buffers = {}
    numbers = {}
    sockets = [server]
    answered = 0
    while answered < count and time.monotonic() < deadline:
        ready, _, _ = select.select(sockets, [], [], 0.5)
        for s in ready:
            if s is server:
                conn, _ = server.accept()
                sockets.append(conn)
                buffers[conn] = b""
                numbers[conn] = len(numbers) + 1
                continue
            data = s.recv(4096)
            if not data:
                sockets.remove(s)
                s.close()
                continue
            buffers[s] += data
            if len(buffers[s]) > 65536:
                raise SystemExit("request too long")
            while b"\r\n\r\n" in buffers[s]:
                head, buffers[s] = buffers[s].split(b"\r\n\r\n", 1)
                lines = head.decode("utf-8", "replace").split("\r\n")
                headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
                seen.append("%d %s" % (numbers[s], lines[0]))
                s.sendall(reply_for(lines[0], headers))
                if lines[0].startswith(method + " "):
                    answered += 1
    for line in seen:
        print(line)
    for s in sockets:
        s.close()


if __name__ == "__main__":
    main()
