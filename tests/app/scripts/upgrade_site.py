"""The upgrade against a release site given with --upgrade-site and named through the hosts file (the
caller mounts one over /etc/hosts in a mount namespace of its own; the program's own resolver reads
it): Python's http.server on port 8080 (8443 for https) serves the listing, a 20 MB installer and its
SHA-256 digest, sending the installer slowly.

  console: the program runs with the terminal console on a pseudo-terminal. "upgrade", and "cancel"
      while the server holds the second half of the installer back: the console shows the progress
      and the cancellation, and nothing stays under the installer's name (its part is gone too); a
      second "upgrade" shows the progress up to 100% and the stored installer's path, and the file
      equals the published one (SHA-256).
  window: the GTK window under Xvfb. "Upgrade" clicked; while the server holds the rest back the log
      area shows the progress (screenshot kept in OUTDIR); "Cancel Upgrade" clicked: nothing stays
      under the installer's name.

  https: as console, against the site served over TLS 1.0 (Python's ssl) on port 8443 with a fresh
      self-signed certificate for releases.test, pinned with --upgrade-pin (its DER form): the program
      reads it through its own TLS client.
  nginx: the same release site served by nginx on port 8080, whose generated listings come chunked:
      "upgrade" shows the progress up to 100% and stores the installer, equal to the published one.

Usage: upgrade_site.py PROGRAM WORKDIR console|https|nginx|window [OUTDIR] (run as root inside fresh network and
mount namespaces, with releases.test mapped to 127.0.0.1 in /etc/hosts; window under xvfb-run)."""
import os
import subprocess
import sys
import time

from programtest import (Failure, NginxSite, OutputReader, check, main, make_release_site, program_env,
                         release_site_handler, sha256_of, start_release_site, tls10_context, wait_until)

MIB = 1 << 20
SIZE = 20 * 1000 * 1000
SEED = 20261214
SITE = "http://releases.test:8080/dlds/"
SECURE_SITE = "https://releases.test:8443/dlds/"
VERSION = "6.6.0.1"
RELEASE = "QVX_6_6_0_1"
PRODUCT = "KOLT_WinConfig"
INSTALLER = "Setup_%s.exe" % VERSION
WAIT = 90
CHUNK = 256 * 1024
UPGRADE_BUTTON = (420, 86, 86, 30)  # app/gtk/GtkView.h
CANCEL_BUTTON = (382, 356, 120, 30)
CLEAR_BUTTON = (18, 356, 80, 30)


SiteHandler = release_site_handler(CHUNK, pause=0.02, hold_wait=WAIT)


def start_site(work, kind):
    """The site on port 8080 (Python's "plain" or "nginx") or 8443 ("https": TLS 1.0, with a fresh
    self-signed certificate for releases.test); returns the server, the installer's digest and the
    program's options for the site (the certificate's DER form pinned for TLS)."""
    site = os.path.join(work, "site")
    expected = make_release_site(site, RELEASE, PRODUCT, INSTALLER, SIZE, SEED)
    if kind == "nginx":
        return NginxSite(site, 8080, os.path.join(work, "nginx")), expected, ["--upgrade-site", SITE]
    if kind == "plain":
        return start_release_site(site, 8080, SiteHandler), expected, ["--upgrade-site", SITE]
    cert, key, der = (os.path.join(work, name) for name in ("cert.pem", "key.pem", "cert.der"))
    made = subprocess.run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=releases.test -keyout '%s' "
                          "-out '%s' 2>/dev/null && openssl x509 -in '%s' -outform DER -out '%s'"
                          % (key, cert, cert, der), shell=True, timeout=60)
    check(made.returncode == 0, "openssl could not make the site's certificate")
    server = start_release_site(site, 8443, SiteHandler, tls10_context(cert, key))
    return server, expected, ["--upgrade-site", SECURE_SITE, "--upgrade-pin", der]


def console(program, work, kind):
    server, expected, site_options = start_site(work, kind)
    data = os.path.join(work, "data")
    folder = os.path.join(data, "QVX", "Application_Upgrades", VERSION, PRODUCT)
    final = os.path.join(folder, INSTALLER)
    master, slave = os.openpty()
    process = subprocess.Popen([program, "--view", "terminal", "--data-root", data] + site_options,
                               stdin=slave, stdout=slave, stderr=sys.stderr, env=program_env(), close_fds=True)
    os.close(slave)
    out = OutputReader(master)
    try:
        at = out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")
        if kind != "nginx":
            at = cancel_half_way(master, out, at, folder)
        # Whole: progress to 100% and the stored path.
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


def cancel_half_way(master, out, at, folder):
    """"upgrade", then "cancel" while the site holds the second half back: nothing stays in the
    upgrade folder. Returns where the output was read up to."""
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
    time.sleep(0.5)  # the cancelled run's thread ends
    return at


def window(program, work, outdir):
    import gtk_window  # the window helpers (find, click, screenshots)
    os.makedirs(outdir, exist_ok=True)
    server, _, site_options = start_site(work, "plain")
    data = os.path.join(work, "data")
    folder = os.path.join(data, "QVX", "Application_Upgrades", VERSION, PRODUCT)
    partial = os.path.join(folder, INSTALLER + ".part")
    here = os.path.dirname(os.path.abspath(__file__))
    env = program_env({"NO_AT_BRIDGE": "1", "LSAN_OPTIONS": "suppressions=" + os.path.join(here, "gtk-leaks.supp")},
                      display=True)
    process = subprocess.Popen([program, "--view", "gtk", "--data-root", data] + site_options,
                               stdout=subprocess.DEVNULL, stderr=sys.stderr, env=env)
    try:
        win = wait_until(gtk_window.find_window, gtk_window.WINDOW_WAIT, "the window")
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
    if mode in ("console", "https", "nginx"):
        console(program, work, {"console": "plain"}.get(mode, mode))
    else:
        window(program, work, sys.argv[4])


main(body)
