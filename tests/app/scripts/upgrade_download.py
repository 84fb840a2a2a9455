"""The running program's "upgrade" downloads a 200 MiB installer from a Python HTTP server: a reply cut
part way leaves no installer behind, and a whole one is stored byte-identical under its final name.

The download site is Python's http.server on 127.0.0.1:80, reached under the program's own site name
through a hosts file that the caller mounts over /etc/hosts (in a mount namespace of its own). Its
release folder holds the installer (random bytes from a seeded generator) and the SHA-256 digest
published beside it. The program runs with the terminal console on a pseudo-terminal; the script
types "upgrade":
  1. the server sends the reply's header with the whole length, then only part of the body, and drops
     the connection: the program logs the failed download, and nothing is stored in the upgrade folder;
  2. in a new program run, the server holds the rest of the body back once half of it went out, and
     the program is killed: nothing is under the installer's final name (the part written stays
     under its temporary name);
  3. in a new program run the server sends the whole installer: the program logs it as downloaded and
     checked, and the file under its final name equals the published installer (SHA-256); the part
     left by the killed run is gone.
The program's peak resident memory grows by less than a margin well below the installer's size: the
installer is written as it arrives, never held whole.

Usage: upgrade_download.py PROGRAM WORKDIR [SIZE_MIB] (run as root inside fresh network and mount
namespaces, with the site name mapped to 127.0.0.1 in /etc/hosts)."""
import os
import subprocess
import sys

from programtest import (OutputReader, check, main, make_release_site, peak_kb, program_env,
                         release_site_handler, sha256_of, start_release_site, wait_until)

MIB = 1 << 20
SEED = 20240507
VERSION = "6.6.0.1"  # one step above the program's own 6.6.0.0
RELEASE = "QVX_6_6_0_1"
PRODUCT = "KOLT_WinConfig"
INSTALLER = "Setup_%s.exe" % VERSION
DOWNLOAD_WAIT = 90   # seconds for one upgrade run, under sanitizers on a loaded machine
HOLD_WAIT = 60       # the longest a reply is held back
MEMORY_MARGIN_KB = 64 * 1024  # growth of the program's peak resident memory allowed by a download
# Under AddressSanitizer freed memory is held back (256 MiB by default) before it is used again, which
# would hide what the program itself keeps; a small hold-back keeps the peak about the program.
QUARANTINE = "quarantine_size_mb=8"
SiteHandler = release_site_handler(MIB, hold_wait=HOLD_WAIT)


class Program:
    """The program with the terminal console on a pseudo-terminal."""

    def __init__(self, program, data):
        asan = os.environ.get("ASAN_OPTIONS", "")
        asan = asan + ":" + QUARANTINE if asan else QUARANTINE
        self.master, slave = os.openpty()
        self.process = subprocess.Popen([program, "--view", "terminal", "--data-root", data], stdin=slave,
                                        stdout=slave, stderr=sys.stderr, env=program_env({"ASAN_OPTIONS": asan}),
                                        close_fds=True)
        os.close(slave)
        self.out = OutputReader(self.master)
        try:
            self.at = self.out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")
        except BaseException:
            self.close(quit=False)
            raise

    def upgrade(self):
        """Types "upgrade" and returns the line with which the run ended."""
        os.write(self.master, b"upgrade\n")
        start = self.out.wait_for("Software Upgrade: ", timeout=DOWNLOAD_WAIT, start=self.at)
        self.at = self.out.wait_for("\n", start=start)
        return self.out.text[start - len("Software Upgrade: "):self.at].strip()

    def close(self, quit=True):
        if self.process is not None:
            if quit:
                os.write(self.master, b"quit\n")
                check(self.process.wait(timeout=20) == 0, "quit did not end the program with 0")
            else:
                self.process.kill()
                self.process.wait()
            self.process = None
        if self.master is not None:
            os.close(self.master)
            self.master = None


def body():
    program, work = sys.argv[1], sys.argv[2]
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) * MIB
    site = os.path.join(work, "site")
    expected = make_release_site(site, RELEASE, PRODUCT, INSTALLER, size, SEED)
    server = start_release_site(site, 80, SiteHandler)

    data = os.path.join(work, "data")
    folder = os.path.join(data, "QVX", "Application_Upgrades", VERSION, PRODUCT)
    final = os.path.join(folder, INSTALLER)
    partial = final + ".part"
    running = None
    try:
        running = Program(program, data)
        baseline = peak_kb(running.process.pid)

        # 1. A reply cut part way: the run fails and leaves nothing behind.
        SiteHandler.cut_after = size // 4
        line = running.upgrade()
        check(line == "Software Upgrade: Download failed. Status=200", "the cut download ended with %r" % line)
        left = os.listdir(folder) if os.path.isdir(folder) else []
        check(left == [], "a cut download left files in the upgrade folder: %r" % left)
        print("cut at %d MiB: nothing stored" % (size // 4 // MIB), flush=True)

        # 2. The program killed while the server holds the rest back: at most the partial file stays,
        # under its temporary name. (A fresh program: one that just ended a run may still be closing
        # it, and an "upgrade" typed meanwhile is passed over.)
        running.close()
        running = Program(program, data)
        SiteHandler.cut_after = None
        SiteHandler.hold_after = size // 2
        SiteHandler.release.clear()
        os.write(running.master, b"upgrade\n")
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) >= size // 2, DOWNLOAD_WAIT,
                   "half of the installer written")
        running.close(quit=False)
        SiteHandler.hold_after = None
        SiteHandler.release.set()
        check(not os.path.exists(final), "a killed download left a file under the installer's name")
        print("killed at %d MiB: nothing under the final name, %r left" % (size // 2 // MIB, os.listdir(folder)),
              flush=True)

        # 3. A new run after the restart stores the whole installer under its final name.
        running = Program(program, data)
        baseline = peak_kb(running.process.pid)
        line = running.upgrade()
        check(line == "Software Upgrade: Installer %s downloaded and checked: %s (run it yourself to upgrade)"
              % (VERSION, final), "the whole download ended with %r" % line)
        check(os.listdir(folder) == [INSTALLER], "the upgrade folder holds %r" % os.listdir(folder))
        check(sha256_of(final) == expected, "the stored installer differs from the published one")
        peak = peak_kb(running.process.pid)
        print("whole: byte-identical under its final name; program peak resident memory %d MiB (%d MiB before)"
              % (peak // 1024, baseline // 1024), flush=True)
        check(peak - baseline < MEMORY_MARGIN_KB, "peak resident memory %d kB, %d kB before" % (peak, baseline))
        running.close()
        running = None
    finally:
        SiteHandler.release.set()
        if running is not None:
            running.close(quit=False)
        server.shutdown()


main(body)
