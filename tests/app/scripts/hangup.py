"""SIGHUP (the terminal closed) ends the program as SIGTERM does: in order, with exit code 0.

  1. Headless, recording a PCM microphone as a signed WAV file (--recorder-config): SIGHUP arrives
     while the recording is open. The program ends with 0 and the recording is closed whole: its
     ".sig" companion is written, the RIFF and data sizes in its header match the file, and ffprobe
     reads it.
  2. The terminal console on a pseudo-terminal that is the program's controlling terminal: the
     terminal is closed (the kernel sends SIGHUP). The program ends with 0.

Usage: hangup.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

from programtest import OutputReader, check, main, program_env, wait_until
from recording_formats import PCM_DEVICE, config, files_with, pcm_device, probe, record, start_program


def quiet_when_cut(args):
    """The device's threads end with a connection error when the program goes away: expected here."""
    if not issubclass(args.exc_type, OSError):
        threading.__excepthook__(args)


def recording_closed_in_order(program, work):
    process, output, recordings = start_program(work, "hangup", config(
        "<qvx:SignFiles>true</qvx:SignFiles><qvx:AudioFileFormat>WAV</qvx:AudioFileFormat>"))
    handshake = os.path.join(work, "hangup-hs")
    os.makedirs(handshake)
    threading.excepthook = quiet_when_cut
    device = threading.Thread(target=pcm_device, args=(12654, handshake), daemon=True)
    try:
        wait_until(lambda: output.has("Recorder configuration read"), 10, "the configuration read log")
        device.start()
        wait_until(lambda: os.path.exists(os.path.join(handshake, "device_up")), 20, "the PCM device up")
        time.sleep(0.5)  # the device's status travels behind its login on the same conversation
        record(PCM_DEVICE, "audio_ch=0", "start")
        # Open until the program ends: the recording is never stopped.
        wav = wait_until(lambda: files_with(recordings, ".WAV"), 20, "the WAV recording opened")
        process.send_signal(signal.SIGHUP)
        code = process.wait(timeout=20)
        process = None
        check(code == 0, "SIGHUP ended the program with %d" % code)
        check(os.path.exists(os.path.splitext(wav[0])[0] + ".sig"), "no signature beside %s" % wav[0])
        with open(wav[0], "rb") as f:
            data = f.read()
        riff, = struct.unpack_from("<I", data, 4)
        check(data[:4] == b"RIFF" and riff == len(data) - 8, "RIFF size %d in a file of %d bytes" % (riff, len(data)))
        at = data.find(b"data")
        size, = struct.unpack_from("<I", data, at + 4)
        check(at > 0 and size == len(data) - at - 8 and size > 0, "data size %d in a file of %d bytes" % (size, len(data)))
        streams = probe(wav[0])
        check(len(streams) == 1 and streams[0]["codec_name"] == "pcm_s16le", "WAV streams: %r" % streams)
        print("hung up while recording: exit 0, %d bytes of samples closed and signed" % size, flush=True)
    finally:
        if process is not None:
            print(output.tail())
            process.kill()
            process.wait()


def make_controlling_terminal():
    """In the child: a new session whose controlling terminal is its standard input (the pty)."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def terminal_closed(program, work):
    master, slave = os.openpty()
    process = subprocess.Popen([program, "--view", "terminal", "--data-root", os.path.join(work, "tty")],
                               stdin=slave, stdout=slave, stderr=subprocess.DEVNULL, env=program_env(),
                               close_fds=True, preexec_fn=make_controlling_terminal)
    os.close(slave)
    out = OutputReader(master)
    try:
        out.wait_for("Config: http://127.0.0.1:12654/DeviceInterface/")
        os.close(master)
        master = None
        code = process.wait(timeout=20)
        process = None
        check(code == 0, "closing the terminal ended the program with %d" % code)
        print("terminal closed: exit 0", flush=True)
    finally:
        if master is not None:
            os.close(master)
        if process is not None:
            process.kill()
            process.wait()


def body():
    program, work = sys.argv[1], sys.argv[2]
    recording_closed_in_order(program, work)
    terminal_closed(program, work)


main(body)
