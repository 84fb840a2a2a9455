"""A recording played back by the running program to a monitor that asks for locations: the monitor
gets, between the recording's frames, a location list packet each time the device's location in
effect changes, read from the location history file in the recording's folder (the program searches
it through a file connection and its buffered reader). A line of the file that is broken is skipped.

The recording (a description, a version 2 index and a raw H.264 data file of 30 frames, 100 ms
apart) and its history file ("LocationsLog_2026_03_07.txt": device 7 at 45.1/7.2 from the start, at
45.2/7.3 one second later) are written by the script.

Usage: located_playback.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import re
import stat
import struct
import subprocess
import sys
import time

from programtest import check, main, program_env, stop, tcp_listening, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402

DEVICE = 7
FOLDER = "2026/03 March/07"
NAME = "12_00_00_0007_1"
FRAMES = 30
ACCESS = ("<Access DefaultLevel='1' AcceptUnknownUsers='false' AcceptUnknownDevices='false' LoopbackTrust='false'>"
          "<User Name='anna' Password='annas' Level='6'/></Access>")
DESCRIPTION = ('<?xml version="1.0"?><qvx:MediaFileDescription xmlns:qvx="urn:quorvex:qvx" qvx:LocalDevice="False">'
               '<qvx:MediaFileExtension>.H264</qvx:MediaFileExtension><qvx:DeviceID>%d</qvx:DeviceID>'
               '<qvx:StartingTime>2026/03/07 12:00:00</qvx:StartingTime><qvx:VideoChannel qvx:Index="0">'
               '<qvx:Name>cam</qvx:Name><qvx:Bitrate>1000000</qvx:Bitrate><qvx:FrameRate>10</qvx:FrameRate>'
               '</qvx:VideoChannel><qvx:MediaFileType>Video File</qvx:MediaFileType></qvx:MediaFileDescription>'
               % DEVICE)
HISTORY = ("2026/03/07 12:00:00 qvx:DeviceID=%d qvx:Latitude=45.100000 qvx:Longitude=7.200000\r\n"
           "2026/03/07 12:00:00 not a location\r\n"
           "2026/03/07 12:00:01 qvx:DeviceID=%d qvx:Latitude=45.200000 qvx:Longitude=7.300000\r\n"
           "2026/03/07 12:00:01 qvx:DeviceID=8 qvx:Latitude=1.000000 qvx:Longitude=1.000000\r\n" % (DEVICE, DEVICE))


def write_recording(folder):
    os.makedirs(folder, exist_ok=True)
    data = b""
    index = struct.pack("<I", 2)
    for n in range(FRAMES):
        unit = bytes((n * 31 + i * 7 + 1) & 0xFF for i in range(100))
        # time (us), position, value (size), flags (bit 0: key frame), media type 1 (video)
        index += struct.pack("<QQIIB", n * 100000, len(data), len(unit), 1, 1)
        data += unit
    index += struct.pack("<QQIIB", (FRAMES - 1) * 100000, len(data), 0, 0, 8)
    for suffix, content in ((".H264", data), (".mif", index), (".mfd", DESCRIPTION.encode())):
        with open(os.path.join(folder, NAME + suffix), "wb") as f:
            f.write(content)
    with open(os.path.join(folder, "LocationsLog_2026_03_07.txt"), "wb") as f:
        f.write(HISTORY.encode())


def command(kind, body):
    return binary_peer.xml('<qvx:CaptureDeviceCommand qvx:Type="%s" qvx:DeviceID="%d" qvx:MonitorsChain="0">%s'
                           '</qvx:CaptureDeviceCommand>' % (kind, DEVICE, body))


def play(port):
    """Plays the recording with locations; returns (frames, [(latitude, longitude)...]) in arrival order."""
    peer = binary_peer.FramePeer(port)
    try:
        peer.send(binary_peer.xml("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                                  "<qvx:Password>annas</qvx:Password></qvx:MonitorIdentification>"))
        time.sleep(0.5)  # the login is handled before the command that follows it on the conversation
        peer.send(command("Initialize Playback",
                          "<qvx:MachineRole>Local</qvx:MachineRole><qvx:StorageSource>Recording</qvx:StorageSource>"
                          "<qvx:Directory>%s</qvx:Directory><qvx:Name>%s</qvx:Name><qvx:Position>0</qvx:Position>"
                          "<qvx:SendLocations>True</qvx:SendLocations>" % (FOLDER, NAME)))
        deadline = time.monotonic() + 20
        index = None
        while index is None:
            body = peer.next_body(deadline)
            check(body is not None, "no Playback Initialization")
            if body.startswith(b"QVX"):
                continue
            found = re.search(rb"<qvx:PlaybackIndex>(\d+)<", binary_peer.text_of(body))
            if b"Playback Initialization" in binary_peer.text_of(body) and found:
                index = int(found.group(1))
        peer.send(command("Start Playback", "<qvx:MachineRole>Local</qvx:MachineRole><qvx:Index>%d</qvx:Index>"
                                            "<qvx:CommandIndex>1</qvx:CommandIndex>" % index))
        frames = 0
        locations = []
        deadline = time.monotonic() + 30
        while True:
            body = peer.next_body(deadline)
            check(body is not None, "the playback did not end (%d frames, %r)" % (frames, locations))
            if not body.startswith(b"QVX") or len(body) < 9:
                continue
            count = struct.unpack_from("<I", body, 5)[0]
            offset = 9 + 4 * count
            if body[3] == 32:
                _, _, device, latitude, longitude = struct.unpack_from("<QIIii", body, offset)
                check(device == DEVICE, "a location of device %d" % device)
                locations.append((round(latitude / 2147483647.0 * 90.0, 4), round(longitude / 2147483647.0 * 180.0, 4)))
            elif body[3] == 6:
                flags = struct.unpack_from("<I", body, offset + 28)[0]
                frames += 1 if flags & 2 else 0
            elif body[3] == 38:
                return frames, locations
    finally:
        peer.close()


def body():
    program, work = sys.argv[1], sys.argv[2]
    data = os.path.join(work, "data")
    write_recording(os.path.join(data, "Recordings", FOLDER))
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, stat.S_IRUSR | stat.S_IWUSR)
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data, "--access-file", access],
                               stdout=subprocess.DEVNULL, stderr=sys.stderr, env=program_env())
    try:
        wait_until(lambda: tcp_listening(12654), 15, "TCP 12654 listening")
        frames, locations = play(12654)
        check(frames == FRAMES, "%d frames played of %d" % (frames, FRAMES))
        check(locations == [(45.1, 7.2), (45.2, 7.3)], "the locations played: %r" % locations)
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
