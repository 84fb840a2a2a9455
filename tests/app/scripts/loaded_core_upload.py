"""Large publications over XML while the program's core is shared with busy work.

The program runs pinned to one core (taskset) together with three busy loops pinned to the same core.
A monitor logs in over XML and publishes a file of 8,388,000 bytes ("Publish File": the document, a
zero byte and the file), TRIES times, each on a conversation of its own. Every try must make progress
(no send may wait QUIET_WAIT seconds without the program taking a byte), be answered with "File
Published" result 0, and leave the file stored whole in the downloads folder. A missed wake-up in the
program shows as a try that stops part way, not as slowness. A try that stops prints where the bytes
wait (the program's unread Recv-Q or the client's undelivered Send-Q, from ss) and the program's
threads, and a failed run prints the program's last output.

Usage: loaded_core_upload.py PROGRAM WORKDIR [TRIES] (run inside a fresh network namespace)."""
import os
import re
import socket
import subprocess
import sys
import threading
import time

from programtest import OutputReader, check, main, program_env, stop, tcp_listening, wait_until

PORT = 12654
SIZE = 8_388_000
BUSY_LOOPS = 3
QUIET_WAIT = 30.0      # no byte taken for this long: the try stalled
REPLY_WAIT = 60.0      # the answer after the last byte, under sanitizers on a loaded core
NS = 'xmlns:qvx="urn:quorvex:qvx"'
ACCESS = ("<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>"
          "<User Name='anna' Password='annapw' Level='8'/></Access>")


def message(body):
    return ('<qvx:Message %s>%s</qvx:Message>' % (NS, body)).encode("utf-8")


def read_until(sock, needle, timeout):
    """The bytes received until `needle` came (None when it did not within `timeout`)."""
    received = b""
    deadline = time.monotonic() + timeout
    while needle not in received:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        sock.settimeout(remaining)
        try:
            chunk = sock.recv(65536)
        except OSError:
            return None
        if not chunk:
            return None
        received += chunk
    return received


def pick_core():
    """The highest core this process may use."""
    return max(os.sched_getaffinity(0))


def where_bytes_wait(pid):
    """What a stalled try leaves to look at: both ends of the conversation with their queues (bytes the
    program has not read wait in its Recv-Q, bytes the kernel has not delivered in the client's Send-Q)
    and the program's threads with their states and wait channels."""
    lines = []
    try:
        lines.append(subprocess.run(["ss", "-tnmi", "( sport = :%d or dport = :%d )" % (PORT, PORT)],
                                    capture_output=True, text=True, timeout=10).stdout)
    except (OSError, subprocess.SubprocessError) as error:
        lines.append("ss: %r" % error)
    try:
        for task in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            base = "/proc/%d/task/%s/" % (pid, task)
            with open(base + "stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "wchan") as f:
                channel = f.read().strip()
            lines.append("thread %s %r: state %s, waiting in %s" % (task, name, state, channel or "-"))
    except OSError as error:
        lines.append("threads: %r" % error)
    return "\n".join(lines)


def publish(n, data, pid):
    """One try on a conversation of its own: None when it succeeded, else what went wrong (with the
    state of both ends when the program stopped taking bytes or answering)."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(message("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                             "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>"))
        if read_until(sock, b"Set Monitor ID", 30) is None:
            return "no login"
        document = message('<qvx:MaintenanceMessage qvx:Type="Publish File"><qvx:ReceiveToken>%d</qvx:ReceiveToken>'
                           '<qvx:FileName>upload%d.bin</qvx:FileName><qvx:DataSize>%d</qvx:DataSize>'
                           '<qvx:DeviceID>0</qvx:DeviceID></qvx:MaintenanceMessage>' % (n + 1, n, len(data)))
        payload = memoryview(document + b"\0" + data)
        sent = 0
        started = time.monotonic()
        sock.settimeout(QUIET_WAIT)
        try:
            while sent < len(payload):
                sent += sock.send(payload[sent:sent + 262144])
        except OSError as error:
            return "stalled after %d of %d bytes (%.1f s): %r\n%s" % (
                sent, len(payload), time.monotonic() - started, error, where_bytes_wait(pid))
        texts = read_until(sock, b'qvx:Type="File Published"', REPLY_WAIT)
        found = re.search(rb'qvx:Type="File Published">.*?<qvx:Result>(-?\d+)</qvx:Result>', texts or b"", re.S)
        print("try %d: sent in %.1f s, result %s" % (n, time.monotonic() - started,
                                                      found.group(1).decode() if found else None), flush=True)
        if not found:
            return "no answer within %d s after the last byte\n%s" % (REPLY_WAIT, where_bytes_wait(pid))
        if found.group(1) != b"0":
            return "result %s" % found.group(1).decode()
    return None


def body():
    program, work = sys.argv[1], sys.argv[2]
    tries = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)
    core = str(pick_core())
    busy = [subprocess.Popen(["taskset", "-c", core, "timeout", "600", "sh", "-c", "while :; do :; done"])
            for _ in range(BUSY_LOOPS)]
    process = subprocess.Popen(["taskset", "-c", core, program, "--view", "headless", "--data-root",
                                os.path.join(work, "data"), "--access-file", access],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=program_env())
    out = OutputReader(process.stdout.fileno())
    try:
        out.wait_for("Config: http://127.0.0.1:%d/" % PORT, timeout=120)
        wait_until(lambda: tcp_listening(PORT), 20, "TCP %d listening" % PORT)
        threading.Thread(target=lambda: [out.pump(0.2) for _ in iter(lambda: out.closed, True)],
                         daemon=True).start()
        data = bytes((i * 7919 >> 3) & 0xFF for i in range(4096)) * (SIZE // 4096) + bytes(SIZE % 4096)
        failures = []
        for n in range(tries):
            problem = publish(n, data, process.pid)
            if problem is not None:
                print("try %d: %s" % (n, problem), flush=True)
                failures.append(n)
        downloads = os.path.join(work, "data", "Downloads")
        stored = [name for name in os.listdir(downloads) if name.endswith(".bin")] if os.path.isdir(downloads) else []
        for name in stored:
            with open(os.path.join(downloads, name), "rb") as f:
                check(f.read() == data, "%s differs from what was sent" % name)
        if failures:
            # What the program logged (a receive timeout, a read queue error) tells its side of it.
            print("the program's output, last part:\n%s" % out.text[-6000:], flush=True)
        print("%d of %d tries succeeded on core %s shared with %d busy loops; %d files stored"
              % (tries - len(failures), tries, core, BUSY_LOOPS, len(stored)), flush=True)
        check(not failures, "tries %s failed" % failures)
        check(len(stored) == tries, "%d files stored for %d tries" % (len(stored), tries))
    finally:
        for loop in busy:
            # SIGTERM reaches `timeout`, which passes it on to its shell: a SIGKILL would end `timeout`
            # alone and leave the loop spinning.
            loop.terminate()
            loop.wait()
        code = stop(process, timeout=30)
        if code != 0:
            print("program ended with %d" % code, flush=True)


main(body)
