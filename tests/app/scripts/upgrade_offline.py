"""The running program's "upgrade" without a download site: the log names the host and the step that
failed, not only "Status=0". First the site's name is not in the hosts file (name resolution fails),
then it is (a hosts file bound over /etc/hosts in a mount namespace of its own) but nothing listens on
its port (the connection fails).

Usage: upgrade_offline.py PROGRAM WORKDIR (run as root inside a fresh network namespace)."""
import os
import subprocess
import sys

from programtest import OutputReader, check, main, program_env

HOST = "downloads.quorvex.example"


def upgrade_line(argv):
    """Starts `argv` (the program with the terminal console) on a pseudo-terminal, types "upgrade" and
    returns the line the upgrade ended with; then "quit"."""
    master, slave = os.openpty()
    process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=sys.stderr, env=program_env(),
                               close_fds=True)
    os.close(slave)
    out = OutputReader(master)
    try:
        at = out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")
        os.write(master, b"upgrade\n")
        start = out.wait_for("Software Upgrade: ", timeout=60, start=at)
        end = out.wait_for("\n", start=start)
        line = out.text[start - len("Software Upgrade: "):end].strip()
        print(line, flush=True)
        os.write(master, b"quit\n")
        check(process.wait(timeout=20) == 0, "quit did not end the program with 0")
        process = None
        return line
    finally:
        if process is not None:
            process.kill()
            process.wait()
        os.close(master)


def body():
    program, work = sys.argv[1], sys.argv[2]
    command = [program, "--view", "terminal", "--data-root", os.path.join(work, "data")]
    with open("/etc/hosts") as f:
        check(HOST not in f.read(), "this machine's hosts file names " + HOST)
    line = upgrade_line(command)
    check(line == "Software Upgrade: Web navigation failed. Status=0: the name %s could not be resolved" % HOST,
          "no name resolution failure named: " + line)

    hosts = os.path.join(work, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n127.0.0.1 %s\n" % HOST)
    launcher = "mount --bind '%s' /etc/hosts && exec \"$@\"" % hosts
    line = upgrade_line(["unshare", "-m", "--propagation", "private", "sh", "-c", launcher, "sh"] + command)
    check(line.startswith("Software Upgrade: Web navigation failed. Status=0: the connection to %s:80 failed (" % HOST)
          and "refused" in line, "no connection failure named: " + line)


main(body)
