"""Start-up problems that used to leave the utility silently half-working: a UDP port 12655 held by
another program, and a data folder that exists but cannot be written. Each gives one clear message at
start, the program runs on (Local Server, TCP 12654 served) and the status page "/" says what will not
work. The page needs no login, so the data folder's path is on it only for a local browser and a
logged-in administrator (level 8); a client from another address reads the problem without the path.

Usage: start_problems.py PROGRAM WORKDIR (run inside a fresh network namespace, as root: the read-only
data folder is a read-only tmpfs in a mount namespace of its own)."""
import base64
import os
import socket
import subprocess
import sys

from programtest import OutputReader, check, main, program_env, stop, tcp_listening, wait_until
from sensorweb import http_request


def start(argv):
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
    return process, OutputReader(process.stdout.fileno())


REMOTE = "10.77.0.1"  # an address of this namespace that is not loopback: its clients are remote
ADMIN = ("anna", "Admin-Secret-8")
ACCESS = ("<Access DefaultLevel='1' AcceptUnknownUsers='false' AcceptUnknownDevices='false' LoopbackTrust='true'>"
          "<User Name='%s' Password='%s' Level='8'/><User Name='bob' Password='Bob-Secret-5' Level='5'/>"
          "</Access>" % ADMIN)


def status_page(source=None, user=None):
    headers = {}
    if user is not None:
        headers["Authorization"] = "Basic " + base64.b64encode(("%s:%s" % user).encode()).decode()
    status, _, page = http_request("GET", "/", host=source or "127.0.0.1", source=source, headers=headers)
    check(status == 200, "the status page answered %d" % status)
    return page


def expect_notice(process, output, needle, more=None):
    end = output.wait_for("Config: ")
    check("Local Server" in output.text[:end] and "Remote Server" not in output.text[:end],
          "the program did not stay in Local Server mode:\n" + output.text)
    wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
    output.pump(0.5)
    check(output.text.count(needle) == 1, "%r not logged exactly once:\n%s" % (needle, output.text))
    page = status_page()
    check(needle.encode() in page, "the status page does not show %r:\n%r" % (needle, page))
    if more is not None:
        more()
    check(stop(process) == 0, "the program did not exit with 0")


def path_only_for_administrators(folder):
    """The unwritable data folder's row: the path for the local browser and a logged-in administrator
    anywhere; the problem without the path for a remote client, logged in below level 8 or not."""
    detail = ("The data folder %s cannot be written" % folder).encode()
    public = b"<tr><th>Not working</th><td>The data folder cannot be written: recordings"
    check(detail in status_page(), "the local browser does not see the path")
    check(detail in status_page(REMOTE, ADMIN), "a logged-in administrator does not see the path")
    for user in (None, ("bob", "Bob-Secret-5")):
        page = status_page(REMOTE, user)
        check(public in page and folder.encode() not in page,
              "a remote client (%s) reads %r" % (user[0] if user else "no login", page))


def body():
    program, work = sys.argv[1], sys.argv[2]

    # UDP 12655 held by another program.
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 12655))
    process = None
    try:
        process, output = start([program, "--view", "headless", "--data-root", os.path.join(work, "udp")])
        expect_notice(process, output, "UDP port 12655 is used by another program")
        process = None
    finally:
        holder.close()
        if process is not None:
            process.kill()
            process.wait()

    # A data folder that exists and cannot be written (even by root: a read-only file system).
    folder = os.path.join(work, "readonly")
    os.makedirs(folder)
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)
    check(subprocess.run(["ip", "addr", "add", REMOTE + "/32", "dev", "lo"]).returncode == 0, "no remote address")
    launcher = "mount -t tmpfs -o ro tmpfs '%s' && exec '%s' --view headless --data-root '%s' --access-file '%s'" % (
        folder, program, folder, access)
    try:
        process, output = start(["unshare", "-m", "sh", "-c", launcher])
        expect_notice(process, output, "cannot be written", lambda: path_only_for_administrators(folder))
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
