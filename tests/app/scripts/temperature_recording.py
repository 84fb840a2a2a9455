"""A temperature reading beyond a device's rules reaches a monitor of the running program as event 47
"Temperature Too High" and starts an alarm recording of the device's camera: the program asks the
device (a network device on binary frames) to stream its camera, records every frame it sends into a
raw H.264 file that ffprobe reads with the frame count sent, and asks it to stop the camera the event
time (3 s, from the recorder configuration file) after the last reading beyond the rules. Monitors are
told of the recording (a "Media Recording Status" with a recording of the device that is not manual).

Usage: temperature_recording.py PROGRAM WORKDIR FRAMES (run inside a fresh network namespace). FRAMES
is the frames file of tests/server/scripts/media_device.py (its video is sent, its audio left out)."""
import os
import re
import stat
import subprocess
import sys
import time

from programtest import Drain, check, main, program_env, run, stop, tcp_listening, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "server", "scripts"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402
import media_device  # noqa: E402
import xml_peer  # noqa: E402
from xml_peer import attrs, is_element, qname  # noqa: E402

DEVICE = 79
EVENT_TIME = 3  # seconds: RecordingEventTime of the configuration below
ACCESS = ("<Access DefaultLevel='1' AcceptUnknownUsers='false' AcceptUnknownDevices='false' LoopbackTrust='false'>"
          "<User Name='anna' Password='annapw' Level='8'/><Device ID='%d' Password='secret'/></Access>" % DEVICE)
CONFIG = ('<?xml version="1.0"?>\n<qvx:MediaRecorderConfig xmlns:qvx="urn:quorvex:qvx">'
          "<qvx:RecordVideoOnAlarm>true</qvx:RecordVideoOnAlarm>"
          "<qvx:RecordIfMotionDetected>false</qvx:RecordIfMotionDetected>"
          "<qvx:RecordingEventTime>%d</qvx:RecordingEventTime>"
          "<qvx:VideoFileFormat>Raw</qvx:VideoFileFormat></qvx:MediaRecorderConfig>\n" % EVENT_TIME)
RULES = ('<qvx:CaptureDeviceRules%s><qvx:TemperatureLimits><qvx:TemperatureLimitsEntry%s/></qvx:TemperatureLimits>'
         '</qvx:CaptureDeviceRules>' % (attrs(DeviceID=DEVICE),
                                        attrs(Name="Boiler", MinimumTemperature=10, MaximumTemperature=30)))


def reading(value):
    """A "Dynamic Temperature Reading" of the sensor "Boiler", as the device sends it."""
    return binary_peer.xml('<qvx:MonitorCommand%s><qvx:DeviceID>%d</qvx:DeviceID><qvx:Name>Boiler</qvx:Name>'
                           '<qvx:Index>0</qvx:Index><qvx:Value>%d</qvx:Value></qvx:MonitorCommand>'
                           % (attrs(Type="Dynamic Temperature Reading"), DEVICE, value))


def write_private(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.chmod(path + ".tmp", stat.S_IRUSR | stat.S_IWUSR)
    os.rename(path + ".tmp", path)


def files_with(root, suffix):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.join(folder, n) for n in names if n.endswith(suffix)]
    return sorted(found)


def login_monitor():
    monitor = xml_peer.XmlPeer(12654)
    monitor.send("<qvx:MonitorIdentification><qvx:UserName>anna</qvx:UserName>"
                 "<qvx:Password>annapw</qvx:Password></qvx:MonitorIdentification>")
    check(monitor.wait_for(lambda c: is_element(c, "MonitorCommand", "Set Monitor ID")) is not None,
          "the monitor was not accepted")
    return monitor


def monitor_news(monitor):
    """What reached the monitor until its own ping was answered: the temperature events ("TYPE VALUE")
    and the recordings of the device that a "Media Recording Status" listed (their "qvx:Manual")."""
    events, recordings = [], []
    monitor.send(xml_peer.PING)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        root = monitor.read(deadline - time.monotonic())
        check(root is not None, "the monitor's conversation ended")
        for child in root:
            if is_element(child, "MaintenanceMessage", "Test Message Received"):
                return events, recordings
            if is_element(child, "CaptureDeviceEvent") and "Temperature" in child.get(qname("Type"), ""):
                events.append("%s %s" % (child.get(qname("Type")), child.get(qname("Value"))))
            if is_element(child, "MaintenanceMessage", "Media Recording Status"):
                for entry in child.iter(qname("Recording")):
                    device_id = entry.find(qname("DeviceID"))
                    if device_id is not None and device_id.text == str(DEVICE):
                        recordings.append(entry.get(qname("Manual")))
    raise AssertionError("the monitor's ping was never answered")


def body():
    program, work, frames_path = sys.argv[1], sys.argv[2], sys.argv[3]
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    access = os.path.join(work, "access.xml")
    write_private(access, ACCESS)
    config = os.path.join(work, "recorder.xml")
    write_private(config, CONFIG)
    frames = [f for f in media_device.load_frames(frames_path) if f[0] == 1]
    check(len(frames) > 40, "too few video frames: %d" % len(frames))
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data, "--access-file", access,
                                "--recorder-config", config], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=program_env())
    output = Drain(process.stdout)
    device = commands = monitor = None
    try:
        wait_until(lambda: tcp_listening(12654), 15, "TCP 12654 listening")
        wait_until(lambda: output.has("Recorder configuration read"), 10, "the configuration read log")
        monitor = login_monitor()
        device = binary_peer.FramePeer(12654)
        device.send(binary_peer.xml(
            '<qvx:CaptureDeviceConfig qvx:DeviceModel="media_device" qvx:SoftwareVersion="1.0" qvx:DeviceID="%d" '
            'qvx:Password="secret"><qvx:VideoChannels qvx:Quantity="1"/></qvx:CaptureDeviceConfig>' % DEVICE))
        media_device.send_status(device, DEVICE, "Heated camera")
        device.send(binary_peer.xml(RULES))
        commands = media_device.Commands(device)
        device.send(reading(25))  # within the rules: nothing
        time.sleep(1)
        check(commands.count("Start") == 0, "a reading within the rules started a recording")
        device.send(reading(31))
        wait_until(lambda: commands.count("Start") >= 1, 20, "the program asking for the camera")

        # The camera streams at its own pace while the boiler stays too hot (a reading every 0.5 s);
        # the last reading beyond the rules follows the last frame.
        start = time.monotonic()
        next_reading = start + 0.5
        packets = 0
        for _, flags, at, frame in frames:
            delay = start + at / 1e6 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            if time.monotonic() >= next_reading:
                device.send(reading(31))
                next_reading += 0.5
            pieces = [frame[i:i + media_device.FRAGMENT] for i in range(0, len(frame), media_device.FRAGMENT)]
            for n, piece in enumerate(pieces):
                fragment_flags = (flags & 0x18) | (0x01 if n == 0 else 0) | (0x02 if n == len(pieces) - 1 else 0)
                device.send(binary_peer.media_packet(1, DEVICE, 0, packets, fragment_flags, 1_000_000 + at, piece))
                packets += 1
        device.send(reading(31))
        last_alarm = time.monotonic()
        device.send(reading(20))  # back within the rules: the recording still ends only after the event time
        wait_until(lambda: commands.count("Stop") >= 1, 20, "the program stopping the camera")
        stopped_after = time.monotonic() - last_alarm
        print("stop %.2f s after the last alarm" % stopped_after, flush=True)
        check(stopped_after >= EVENT_TIME - 0.3, "the camera was stopped %.2f s after the last alarm" % stopped_after)
        check(commands.count("Start") == 1 and commands.count("Stop") == 1,
              "commands: %r" % commands.seen)

        recordings = os.path.join(data, "Recordings")
        wait_until(lambda: len(files_with(recordings, ".H264")) == 1, 10, "one raw H.264 recording")
        recorded = files_with(recordings, ".H264")[0]
        probe = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                     "stream=nb_read_frames", "-of", "csv=p=0", recorded], timeout=60)
        check(probe.returncode == 0, "ffprobe refused %s: %s" % (recorded, probe.stderr[-500:]))
        check(probe.stdout.strip() == str(len(frames)),
              "%s holds %s frames of %d sent" % (recorded, probe.stdout.strip(), len(frames)))

        events, listed = monitor_news(monitor)
        print("monitor events %r recordings %r" % (events, listed), flush=True)
        check(len(events) >= 2 and set(events) == {"Temperature Too High 31"},
              "the monitor's temperature events: %r" % events)
        check("false" in [m.lower() for m in listed if m is not None], "no alarm recording reached the monitor")
        end_program = stop(process)
        process = None
        check(end_program == 0, "SIGTERM did not end the program with 0")
    finally:
        if commands is not None:
            commands.close()
        for peer in (device, monitor):
            if peer is not None:
                peer.close()
        if process is not None:
            print(output.tail())
            process.kill()
            process.wait()


main(body)
