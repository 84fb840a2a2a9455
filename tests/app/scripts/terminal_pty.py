"""The terminal console driven through a pseudo-terminal: every command, the remote controls that are
usable in Remote Server mode only, the addresses "Config" opens without a display, and "quit".

Usage: terminal_pty.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import re
import subprocess
import sys

from programtest import OutputReader, check, main, program_env


def body():
    program, work = sys.argv[1], sys.argv[2]
    master, slave = os.openpty()
    process = subprocess.Popen([program, "--data-root", os.path.join(work, "data")], stdin=slave, stdout=slave,
                               stderr=sys.stderr, env=program_env(), close_fds=True)
    os.close(slave)
    out = OutputReader(master)
    try:
        at = out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")
        shown = re.search(r"Device ID: (\d+)", out.text)
        check(shown is not None and int(shown.group(1)) > 0, "no device id shown")
        did = int(shown.group(1))
        at = out.wait_for("DeviceInterface/%d/1/" % did, start=at - len("DeviceInterface/"))
        check("Commands:" in out.text, "the terminal view did not start (no command list)")

        def command(line, expected):
            nonlocal at
            os.write(master, (line + "\n").encode())
            at = out.wait_for(expected, start=at)

        command("connect", "Connect is available in Remote Server mode")
        command("config", "Open: http://127.0.0.1:12654/DeviceInterface/%d/1/" % did)
        command("website", "Open: https://")
        command("support", "Open: mailto:")
        command("remote", "Remote Server")
        command("connect 10.0.0.1", "Address: 10.0.0.1")
        command("config", "Open: http://10.0.0.1:12654/DeviceInterface/%d/1/" % did)
        command("connect 127.0.0.1", "Address: 127.0.0.1")
        command("bogus", "Unknown command: bogus")
        command("clear", "\x1b[H\x1b[2J")
        command("local", "Local Server")
        command("config", "Open: http://127.0.0.1:12654/DeviceInterface/%d/1/" % did)
        os.write(master, b"quit\n")
        check(process.wait(timeout=5) == 0, "quit did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()
        os.close(master)


main(body)
