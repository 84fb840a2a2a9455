"""A monitor logged in to the running program over loopback reports "Ready" and is introduced to the
program's configuration device: that local device's status extension names the connection the monitor
reaches it through, "Local host" for a conversation on 127.0.0.1 (the device itself says nothing of it).

Usage: local_device_extension.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from monitor_peer import Conversation, identification, is_pong, message, PING  # noqa: E402
from xml_peer import start_headless_program, stop_program  # noqa: E402
from programtest import check, main, tcp_listening, wait_until  # noqa: E402

ACCESS = """<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>
  <User Name='anna' Password='annapw' Level='8'/>
</Access>
"""


def body():
    program, work = sys.argv[1], sys.argv[2]
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)
    process = start_headless_program(program, ["--data-root", os.path.join(work, "data"), "--access-file", access])
    try:
        wait_until(lambda: tcp_listening(12654), 15, "TCP 12654 listening")
        anna = Conversation("127.0.0.1", 12654, None)
        anna.send(identification("anna", "annapw"))
        anna.send(PING)
        pong, _ = anna.until(is_pong)
        check(pong, "no answer to the login")
        anna.send(message('<qvx:MaintenanceMessage qvx:Type="Ready"/>'))
        extension, before = anna.until(lambda d: "qvx:CaptureDeviceStatusExtension" in d)
        check(extension, "no status extension came:\n" + "\n".join(before))
        connection = re.search(r'<qvx:Connection\b[^>]*qvx:Type="([^"]*)"', extension)
        print("connection %s" % (connection.group(1) if connection else None), flush=True)
        check(connection and connection.group(1) == "Local host",
              "the configuration device's connection is not \"Local host\":\n" + extension)
        anna.sock.close()
    finally:
        code = stop_program(process)
    check(code == 0, "the program exited with %d" % code)


main(body)
