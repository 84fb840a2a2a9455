"""A 200 MiB installer offered by one running program reaches another one that connects to it.

The first instance runs the relay server on the well-known ports with `--software-updates DIR`; DIR's
manifest lists an installer "Setup_6.6.0.1.exe" (random bytes from a seeded generator) for the
program's own application type and platform at version 6.6.0.1, beside a line with a hostile name that
must be refused. The second instance finds the ports taken and connects to the first in Remote Server
mode; it reports version 6.6.0.0 and that it can take upgrades, so the first offers the installer and
the second downloads it in blocks:
  1. the installer arrives under the second instance's data root, in its upgrade folder for 6.6.0.1,
     byte-identical (SHA-256), with no ".part" file left; the second instance shows the progress in
     tenths ("Upgrade download: ... (50%)") and logs the stored path;
     the offer does not hold up the rest: the second instance's device shows on the first's devices page;
     both instances' peak resident memory grows by less than a margin well below the installer's size;
  2. in a new pair of instances, the first is frozen once a quarter of the installer has arrived and
     then killed: the second notices the end of its conversation, ends the download, and nothing is
     left under the installer's final name (nor its ".part").
Both instances of the first run end with exit code 0.

Usage: pushed_upgrade.py PROGRAM WORKDIR [SIZE_MIB] (run inside a fresh network namespace)."""
import os
import re
import signal
import subprocess
import sys
import urllib.request

from programtest import (drain, OutputReader, check, main, peak_kb, program_env, sha256_of, stop, tcp_established_to,
                         tcp_listening, wait_until, write_random_file)

MIB = 1 << 20
SEED = 20240508
PORT = 12654
APPLICATION_TYPE = 16   # the program's own application type and platform in its "Node Attributes"
PLATFORM = 5
VERSION = "6.6.0.1"     # one step above the program's own 6.6.0.0
PRODUCT = "KOLT_WinConfig"
INSTALLER = "Setup_%s.exe" % VERSION
TRANSFER_WAIT = 150.0   # one whole transfer, under sanitizers on a loaded machine
NOTICE_WAIT = 90.0      # the second instance noticing that the first is gone
MEMORY_MARGIN_KB = 64 * 1024  # growth of an instance's peak resident memory allowed by the transfer
# Under AddressSanitizer freed memory is held back (256 MiB by default) before it is used again, which
# would hide what the program itself keeps; a small hold-back keeps the peak about the program.
QUARANTINE = "quarantine_size_mb=8"


def http_text(path):
    """The body of the first instance's page at `path` ("" when it cannot be read)."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (PORT, path), timeout=10) as reply:
            return reply.read().decode("utf-8", "replace")
    except OSError:
        return ""


def instance_env():
    asan = os.environ.get("ASAN_OPTIONS", "")
    return program_env({"ASAN_OPTIONS": asan + ":" + QUARANTINE if asan else QUARANTINE})


def start(program, data_root, extra=()):
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data_root] + list(extra),
                               stdout=subprocess.PIPE, stderr=sys.stderr, env=instance_env())
    return process, OutputReader(process.stdout.fileno())


def start_pair(program, updates, first_root, second_root):
    first, first_out = start(program, first_root, ["--software-updates", updates])
    try:
        end = first_out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/", timeout=30)
        check("Local Server" in first_out.text[:end], "the first instance is not in Local Server mode")
        check("Software update refused" in first_out.text, "the hostile manifest line was not refused")
        wait_until(lambda: tcp_listening(PORT), 10, "TCP 12654 listening")
        second, second_out = start(program, second_root)
    except BaseException:
        first.kill()
        first.wait()
        raise
    return (first, first_out), (second, second_out)


def body():
    program, work = sys.argv[1], sys.argv[2]
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 200) * MIB
    updates = os.path.join(work, "updates")
    os.makedirs(updates)
    expected = write_random_file(os.path.join(updates, INSTALLER), size, SEED)
    with open(os.path.join(updates, "SoftwareUpdates.txt"), "w") as f:
        f.write("# type platform version file\n")
        f.write("%d %d %s %s\n" % (APPLICATION_TYPE, PLATFORM, VERSION, INSTALLER))
        f.write("%d %d %s ../%s\n" % (APPLICATION_TYPE, PLATFORM + 1, VERSION, INSTALLER))

    processes = []
    try:
        # 1. The whole installer.
        second_root = os.path.join(work, "second")
        folder = os.path.join(second_root, "QVX", "Application_Upgrades", VERSION, PRODUCT)
        final = os.path.join(folder, INSTALLER)
        (first, first_out), (second, second_out) = start_pair(program, updates, os.path.join(work, "first"),
                                                              second_root)
        processes = [second, first]
        end = second_out.wait_for("Config: ", timeout=30)
        check("Remote Server" in second_out.text[:end], "the second instance did not fall back to Remote Server")
        wait_until(lambda: tcp_established_to(PORT), 15, "the second instance connected to the first")
        first_out.wait_for("Software upgrade for client", timeout=30)
        drain(first_out)
        baselines = (peak_kb(first.pid), peak_kb(second.pid))
        at = second_out.wait_for("Installer received: ", timeout=TRANSFER_WAIT)
        line = second_out.text[at:second_out.wait_for("\n", start=at)]
        drain(second_out)
        check(line.startswith(final + " "), "the installer was stored as %r" % line)
        # Its progress showed in the view as the release site download's does: a line about every tenth,
        # up to the whole.
        progress = second_out.text[:at].count("Upgrade download: %s " % INSTALLER)
        check(5 <= progress <= 11, "%d progress lines before the installer was stored" % progress)
        check("Upgrade download: %s %d MiB of %d MiB (100%%)" % (INSTALLER, size // MIB, size // MIB)
              in second_out.text[:at], "no 100% progress line before the installer was stored")
        check(os.listdir(folder) == [INSTALLER], "the upgrade folder holds %r" % os.listdir(folder))
        check(sha256_of(final) == expected, "the received installer differs from the offered one")
        # The offer did not hold up the introduction: the second instance's device shows on the first's
        # devices page.
        device = re.search(r"DeviceInterface/(\d+)/", second_out.text[end:]).group(1)
        wait_until(lambda: ("Device %s" % device) in http_text("/videostreams.html"), 30,
                   "the second instance's device on the first's devices page")
        peaks = (peak_kb(first.pid), peak_kb(second.pid))
        print("whole: byte-identical under %s; peak resident memory %d / %d MiB (%d / %d MiB before)"
              % (final, peaks[0] // 1024, peaks[1] // 1024, baselines[0] // 1024, baselines[1] // 1024), flush=True)
        for peak, baseline in zip(peaks, baselines):
            check(peak - baseline < MEMORY_MARGIN_KB, "peak resident memory %d kB, %d kB before" % (peak, baseline))
        check(stop(second, signal.SIGINT, 20) == 0, "the second instance did not exit with 0")
        check(stop(first, signal.SIGTERM, 20) == 0, "the first instance did not exit with 0")
        processes = []

        # 2. The offering instance killed part way.
        second_root = os.path.join(work, "second-cut")
        folder = os.path.join(second_root, "QVX", "Application_Upgrades", VERSION, PRODUCT)
        final = os.path.join(folder, INSTALLER)
        partial = final + ".part"
        (first, first_out), (second, second_out) = start_pair(program, updates, os.path.join(work, "first-cut"),
                                                              second_root)
        processes = [second, first]
        drain(first_out)
        drain(second_out)
        wait_until(lambda: os.path.exists(partial) and os.path.getsize(partial) >= size // 4, TRANSFER_WAIT,
                   "a quarter of the installer received", interval=0.01)
        first.send_signal(signal.SIGSTOP)
        check(not os.path.exists(final), "a file under the installer's name before the transfer was whole")
        first.kill()
        first.wait()
        wait_until(lambda: "Software upgrade download ended" in second_out.text, NOTICE_WAIT,
                   "the second instance ending the cut download")
        wait_until(lambda: not os.path.exists(partial), 10, "the partial installer removed")
        check(not os.path.exists(final), "a cut transfer left a file under the installer's name")
        check("Installer received" not in second_out.text, "a cut transfer was reported as received")
        print("killed part way: nothing under the final name, upgrade folder %r" % os.listdir(folder), flush=True)
        check(stop(second, signal.SIGINT, 20) == 0, "the second instance did not exit with 0 after the cut")
        processes = []
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


main(body)
