"""A stored file that does not exist, asked for with curl from users with and without the right to
its folder, against the running program.

A user who could fetch the file if it were there (a trusted loopback user; a user whose file level
meets the download level) is told at once that it is not there: 404. Any other user gets the same
delayed 401 challenge as for a file that exists and is not theirs, so that the answer gives no hint
whether a file exists. The missing files: a recording, the ".sig" of a recording that does not exist,
a file in a month folder that does not exist; and a recording in the own folder of device 7, which
needs the right to play that device's recordings back.

Usage: missing_stored_files.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import stat
import subprocess
import sys

from programtest import check, main, program_env, run, stop, tcp_listening, wait_until

DESCRIPTION = ('<?xml version="1.0"?><qvx:MediaFileDescription xmlns:qvx="urn:qvx">'
               '<qvx:DeviceID>%d</qvx:DeviceID></qvx:MediaFileDescription>')
ACCESS = ("<Access DefaultLevel='1' AcceptUnknownUsers='false' AcceptUnknownDevices='false' LoopbackTrust='true'>"
          "<User Name='anna' Password='annas' Level='5'/><User Name='bob' Password='bobs' Level='3'/>"
          "<UserDeviceLevel User='anna' ID='7' Level='1'/><UserDeviceLevel User='bob' ID='7' Level='5'/></Access>")
BASE = "http://127.0.0.1:12654"
EXISTING = "/Recordings/2024/05%20May/06/09_05_07_0000_1.flv"
DEVICE_EXISTING = "/Recordings/Device%207/2024/05%20May/06/09_05_07_0007_1.flv"
DEVICE_MISSING = "/Recordings/Device%207/2024/05%20May/06/10_00_00_0007_1.flv"
MISSING = ("/Recordings/2024/05%20May/06/missing.flv",
           "/Recordings/2024/05%20May/06/10_00_00_0000_1.sig",
           "/Recordings/2024/13%20Smarch/06/09_05_07_0000_1.flv")
# A request whose Host names another site is not a loopback user's, whatever its address.
REMOTE = ["-H", "Host: camera.example"]


def statuses(paths, arguments):
    """The status code of each of `paths`, asked at the same time (each refusal waits about 1 s)."""
    command = ["curl", "-s", "-m", "20", "--parallel", "--parallel-immediate", "-w", "%{url_effective} %{http_code}\n"]
    for path in paths:
        command += list(arguments) + ["-o", "/dev/null", BASE + path]
    result = run(command, timeout=30)
    codes = dict(line.rsplit(" ", 1) for line in result.stdout.splitlines() if " " in line)
    return [codes.get(BASE + path, "none") for path in paths]


def body():
    program, work = sys.argv[1], sys.argv[2]
    data = os.path.join(work, "data")
    folder = os.path.join(data, "Recordings", "2024", "05 May", "06")
    os.makedirs(folder, exist_ok=True)
    device_folder = os.path.join(data, "Recordings", "Device 7", "2024", "05 May", "06")
    os.makedirs(device_folder, exist_ok=True)
    for where, base, device in ((folder, "09_05_07_0000_1", 0), (device_folder, "09_05_07_0007_1", 7)):
        with open(os.path.join(where, base + ".flv"), "wb") as f:
            f.write(b"FLV" + bytes(1000))
        with open(os.path.join(where, base + ".mfd"), "w") as f:
            f.write(DESCRIPTION % device)
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, stat.S_IRUSR | stat.S_IWUSR)
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data, "--access-file", access],
                               stdout=subprocess.DEVNULL, stderr=sys.stderr, env=program_env())
    try:
        wait_until(lambda: tcp_listening(12654), 10, "TCP 12654 listening")
        # Who, how, then the answers for the files of no device (missing, existing) and for those of
        # device 7 (missing, existing).
        users = (("the trusted loopback user", [], "404", "200", "404", "200"),
                 ("anna (level 5, device 7 level 1) from elsewhere", REMOTE + ["--basic", "-u", "anna:annas"],
                  "404", "200", "401", "401"),
                 ("bob (level 3, device 7 level 5) from elsewhere", REMOTE + ["--basic", "-u", "bob:bobs"],
                  "401", "401", "404", "200"),
                 ("nobody from elsewhere", REMOTE, "401", "401", "401", "401"))
        for who, arguments, missing, existing, device_missing, device_existing in users:
            cases = [(EXISTING, existing), (DEVICE_EXISTING, device_existing), (DEVICE_MISSING, device_missing)]
            cases += [(path, missing) for path in MISSING]
            codes = statuses([path for path, _ in cases], arguments)
            for (path, expected), code in zip(cases, codes):
                check(code == expected, "%s: %s answered %s, not %s" % (who, path, code, expected))
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
