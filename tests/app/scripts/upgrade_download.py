"""The running program's "upgrade" downloads a 200 MiB installer from a Python HTTP server: a reply cut
part way leaves no installer behind, and a whole one is stored byte-identical under its final name.

The download site is Python's http.server on 127.0.0.1:80, reached under the program's own site name
through a hosts file that the caller mounts over /etc/hosts (in a mount namespace of its own). Its
release folder holds the installer (random bytes from a seeded generator) and the SHA-256 digest
published beside it. The program runs with the terminal console on a pseudo-terminal; the script
types "upgrade" twice:
  1. the server sends the reply's header with the whole length, then only part of the body, and drops
     the connection: the program logs the failed download, and nothing is stored in the upgrade folder;
  2. the server sends the whole installer: the program logs it as downloaded and checked, and the file
     under its final name equals the published installer (SHA-256).

Usage: upgrade_download.py PROGRAM WORKDIR [SIZE_MIB] (run as root inside fresh network and mount
namespaces, with the site name mapped to 127.0.0.1 in /etc/hosts)."""
import functools
import hashlib
import http.server
import os
import random
import re
import shutil
import subprocess
import sys
import threading

from programtest import OutputReader, check, main, program_env

MIB = 1 << 20
SEED = 20240507
VERSION = "6.6.0.1"  # one step above the program's own 6.6.0.0
RELEASE = "QVX_6_6_0_1"
PRODUCT = "KOLT_WinConfig"
INSTALLER = "Setup_%s.exe" % VERSION
DOWNLOAD_WAIT = 240  # seconds for one upgrade run, under sanitizers on a loaded machine


class SiteHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the site's folder. While `cut_after` is set, an installer's reply announces the whole
    length but carries only that many bytes of the body before the connection is dropped."""

    cut_after = None

    def log_message(self, *args):
        pass

    def copyfile(self, source, outputfile):
        limit = SiteHandler.cut_after
        if limit is None or not self.path.endswith(".exe"):
            shutil.copyfileobj(source, outputfile)
            return
        left = limit
        while left > 0:
            chunk = source.read(min(left, MIB))
            if not chunk:
                break
            outputfile.write(chunk)
            left -= len(chunk)
        self.close_connection = True


def make_site(root, size):
    """The release folder with the installer and its digest; returns the digest."""
    product = os.path.join(root, "dlds", RELEASE, PRODUCT)
    os.makedirs(product)
    rng = random.Random(SEED)
    digest = hashlib.sha256()
    with open(os.path.join(product, INSTALLER), "wb") as f:
        left = size
        while left > 0:
            chunk = rng.randbytes(min(left, 4 * MIB))
            digest.update(chunk)
            f.write(chunk)
            left -= len(chunk)
    with open(os.path.join(product, INSTALLER + ".sha256"), "w") as f:
        f.write("%s  %s\n" % (digest.hexdigest(), INSTALLER))
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(4 * MIB)
            if not chunk:
                return digest.hexdigest()
            digest.update(chunk)


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        found = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
    return int(found.group(1)) if found else 0


def body():
    program, work = sys.argv[1], sys.argv[2]
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) * MIB
    site = os.path.join(work, "site")
    expected = make_site(site, size)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 80), functools.partial(SiteHandler, directory=site))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()

    data = os.path.join(work, "data")
    folder = os.path.join(data, "QVX", "Application_Upgrades", VERSION, PRODUCT)
    final = os.path.join(folder, INSTALLER)
    master, slave = os.openpty()
    process = subprocess.Popen([program, "--view", "terminal", "--data-root", data], stdin=slave, stdout=slave,
                               stderr=sys.stderr, env=program_env(), close_fds=True)
    os.close(slave)
    out = OutputReader(master)
    try:
        at = out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")

        SiteHandler.cut_after = size // 4
        os.write(master, b"upgrade\n")
        at = out.wait_for("Software Upgrade: ", timeout=DOWNLOAD_WAIT, start=at)
        at = out.wait_for("\n", start=at)
        check("Software Upgrade: Download failed. Status=200" in out.text[:at], "the cut download ended: %r"
              % out.text[-300:])
        check(not os.path.exists(final), "a cut download left a file under the installer's name")
        left = os.listdir(folder) if os.path.isdir(folder) else []
        check(left == [], "a cut download left files in the upgrade folder: %r" % left)
        print("cut at %d MiB: nothing stored" % (size // 4 // MIB), flush=True)

        SiteHandler.cut_after = None
        os.write(master, b"upgrade\n")
        start = at
        at = out.wait_for("Software Upgrade: ", timeout=DOWNLOAD_WAIT, start=at)
        at = out.wait_for("\n", start=at)
        check("Software Upgrade: Installer %s downloaded and checked: %s" % (VERSION, final) in out.text[start:at],
              "the whole download ended: %r" % out.text[-300:])
        check(os.listdir(folder) == [INSTALLER], "the upgrade folder holds %r" % os.listdir(folder))
        check(sha256_of(final) == expected, "the stored installer differs from the published one")
        print("whole: byte-identical under its final name; program peak resident memory %d MiB"
              % (peak_kb(process.pid) // 1024), flush=True)

        os.write(master, b"quit\n")
        check(process.wait(timeout=20) == 0, "quit did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()
        os.close(master)
        server.shutdown()


main(body)
