"""The upgrade against a release site given with --upgrade-site and named through the hosts file (the
caller mounts one over /etc/hosts in a mount namespace of its own; the program's own resolver reads
it): Python's http.server on port 8080 serves the listing, a 20 MB installer and its SHA-256 digest,
sending the installer slowly.

  console: the program runs with the terminal console on a pseudo-terminal. "upgrade", and "cancel"
      while the server holds the second half of the installer back: the console shows the progress
      and the cancellation, and nothing stays under the installer's name (its part is gone too); a
      second "upgrade" shows the progress up to 100% and the stored installer's path, and the file
      equals the published one (SHA-256).
  window: the GTK window under Xvfb. "Upgrade" clicked; while the server holds the rest back the log
      area shows the progress (screenshot kept in OUTDIR); "Cancel Upgrade" clicked: nothing stays
      under the installer's name.

Usage: upgrade_site.py PROGRAM WORKDIR console|window [OUTDIR] (run as root inside fresh network and
mount namespaces, with releases.test mapped to 127.0.0.1 in /etc/hosts; window under xvfb-run)."""
import functools
import http.server
import os
import shutil
import subprocess
import sys
import threading
import time

from programtest import (Failure, OutputReader, check, main, program_env, sha256_of, wait_until,
                         write_random_file)

MIB = 1 << 20
SIZE = 20 * 1000 * 1000
SEED = 20261214
SITE = "http://releases.test:8080/dlds/"
VERSION = "6.6.0.1"
RELEASE = "QVX_6_6_0_1"
PRODUCT = "KOLT_WinConfig"
INSTALLER = "Setup_%s.exe" % VERSION
WAIT = 90
CHUNK = 256 * 1024
UPGRADE_BUTTON = (420, 86, 86, 30)  # app/gtk/GtkView.h
CANCEL_BUTTON = (382, 356, 120, 30)
CLEAR_BUTTON = (18, 356, 80, 30)


class SiteHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the site's folder; an installer goes out in small pieces, and while `hold_after` is set
    stops after that many bytes until `release` is set."""

    hold_after = None
    release = threading.Event()

    def log_message(self, *args):
        pass

    def copyfile(self, source, outputfile):
        if not self.path.endswith(".exe"):
            shutil.copyfileobj(source, outputfile)
            return
        hold = SiteHandler.hold_after
        sent = 0
        while True:
            if hold is not None and sent >= hold:
                SiteHandler.release.wait(WAIT)
                hold = None
            chunk = source.read(CHUNK if hold is None else min(CHUNK, hold - sent))
            if not chunk:
                return
            try:
                outputfile.write(chunk)
            except OSError:  # the program went away or cancelled
                self.close_connection = True
                return
            sent += len(chunk)
            time.sleep(0.02)


def make_site(root):
    product = os.path.join(root, "dlds", RELEASE, PRODUCT)
    os.makedirs(product)
    expected = write_random_file(os.path.join(product, INSTALLER), SIZE, SEED)
    with open(os.path.join(product, INSTALLER + ".sha256"), "w") as f:
        f.write("%s  %s\n" % (expected, INSTALLER))
    return expected


def start_site(work):
    site = os.path.join(work, "site")
    expected = make_site(site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 8080), functools.partial(SiteHandler, directory=site))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, expected


def console(program, work):
    server, expected = start_site(work)
    data = os.path.join(work, "data")
    folder = os.path.join(data, "QVX", "Application_Upgrades", VERSION, PRODUCT)
    final = os.path.join(folder, INSTALLER)
    master, slave = os.openpty()
    process = subprocess.Popen([program, "--view", "terminal", "--data-root", data, "--upgrade-site", SITE],
                               stdin=slave, stdout=slave, stderr=sys.stderr, env=program_env(), close_fds=True)
    os.close(slave)
    out = OutputReader(master)
    try:
        at = out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")
        # 1. Cancelled half way.
        SiteHandler.hold_after = SIZE // 2
        SiteHandler.release.clear()
        os.write(master, b"upgrade\n")
        at = out.wait_for("Upgrade download: %s 9 MiB of 19 MiB (50%%)" % INSTALLER, timeout=WAIT, start=at)
        os.write(master, b"cancel\n")
        at = out.wait_for("Software Upgrade: Cancelled", timeout=WAIT, start=at)
        SiteHandler.release.set()
        SiteHandler.hold_after = None
        left = os.listdir(folder) if os.path.isdir(folder) else []
        check(left == [], "a cancelled download left %r" % left)
        print("cancelled at half: nothing left", flush=True)
        # 2. Whole: progress to 100% and the stored path.
        time.sleep(0.5)  # the cancelled run's thread ends
        os.write(master, b"upgrade\n")
        for percent in (10, 50, 100):
            out.wait_for("(%d%%)" % percent, timeout=WAIT, start=at)
        line_start = out.wait_for("Software Upgrade: ", timeout=WAIT, start=at)
        line_end = out.wait_for("\n", start=line_start)
        line = out.text[line_start - len("Software Upgrade: "):line_end].strip()
        check(line == "Software Upgrade: Installer %s downloaded and checked: %s (run it yourself to upgrade)"
              % (VERSION, final), "the download ended with %r" % line)
        check(sha256_of(final) == expected, "the stored installer differs from the published one")
        os.write(master, b"quit\n")
        check(process.wait(timeout=30) == 0, "quit did not end the program with 0")
        process = None
    finally:
        SiteHandler.release.set()
        if process is not None:
            print(out.text[-3000:])
            process.kill()
            process.wait()
        os.close(master)
        server.shutdown()


def window(program, work, outdir):
    import gtk_window  # the window helpers (find, click, screenshots)
    os.makedirs(outdir, exist_ok=True)
    server, _ = start_site(work)
    data = os.path.join(work, "data")
    folder = os.path.join(data, "QVX", "Application_Upgrades", VERSION, PRODUCT)
    partial = os.path.join(folder, INSTALLER + ".part")
    here = os.path.dirname(os.path.abspath(__file__))
    env = program_env({"NO_AT_BRIDGE": "1", "LSAN_OPTIONS": "suppressions=" + os.path.join(here, "gtk-leaks.supp")},
                      display=True)
    process = subprocess.Popen([program, "--view", "gtk", "--data-root", data, "--upgrade-site", SITE],
                               stdout=subprocess.DEVNULL, stderr=sys.stderr, env=env)
    try:
        win = wait_until(gtk_window.find_window, 20, "the window")
        time.sleep(1)
        gtk_window.click(win, CLEAR_BUTTON)
        wait_until(lambda: gtk_window.log_ink(win, work) == 0.0, 10, "an empty log after Clear")
        SiteHandler.hold_after = SIZE // 2
        SiteHandler.release.clear()
        gtk_window.click(win, UPGRADE_BUTTON)
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) >= SIZE // 2, WAIT,
                   "half of the installer written")
        wait_until(lambda: gtk_window.log_ink(win, work) > 0.0, 10, "the progress in the log")
        time.sleep(0.5)
        gtk_window.screenshot(os.path.join(outdir, "upgrade-progress.png"))
        gtk_window.click(win, CANCEL_BUTTON)
        wait_until(lambda: not os.path.exists(partial), WAIT, "the part removed after Cancel Upgrade")
        check(not os.path.exists(os.path.join(folder, INSTALLER)), "a file under the installer's name")
        SiteHandler.release.set()
        gtk_window.screenshot(os.path.join(outdir, "upgrade-cancelled.png"))
        gtk_window.send_delete_window(win)
        check(process.wait(timeout=30) == 0, "closing the window did not end the program with 0")
        process = None
    except Failure:
        gtk_window.screenshot(os.path.join(outdir, "upgrade-failure.png"))
        raise
    finally:
        SiteHandler.release.set()
        if process is not None:
            process.kill()
            process.wait()
        server.shutdown()


def body():
    program, work, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == "console":
        console(program, work)
    else:
        window(program, work, sys.argv[4])


main(body)
