"""The GTK window under Xvfb: a screenshot kept with the test output, "Clear" and "Config" clicked
with xdotool ("Config" reaches a recording `xdg-open` put first on PATH with the exact address), the
window resized (the log grows with it, long records wrap at its new width, "Clear" follows its bottom
edge; a screenshot of that is kept too) and brought back to its own size (the log shrinks with it and
long records wrap at its own width again), and closing the window (WM_DELETE_WINDOW, as a window
manager sends it) ends the program with 0. At every size nothing of the log group ("Cancel Upgrade",
the log, the frame) reaches into the window's margin right of the "Log" frame.

Usage: xvfb-run gtk_window.py PROGRAM WORKDIR OUTDIR (run inside a fresh network namespace)."""
import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys

from programtest import Failure, check, main, program_env, run, tcp_listening, wait_until

# Places in the window's client area (left, top, width, height), as app/gtk/GtkView.h lays them out.
LOCAL_RADIO = (20, 24, 130, 24)
REMOTE_RADIO = (20, 54, 130, 24)
ADDRESS_EDIT = (150, 52, 200, 26)
CONFIG_BUTTON = (150, 86, 86, 30)
LOG_AREA = (18, 154, 484, 194)
CLEAR_BUTTON = (18, 356, 80, 30)
CONNECT_BUTTON = (360, 50, 90, 30)
# Seconds the window may take to show: a sanitizer build of the GTK stack starts in 15 s and more on a
# loaded machine.
WINDOW_WAIT = 60
# The window's own size, and resized: the log takes the rest of it and "Clear" stays at its bottom left.
DEFAULT_SIZE = (520, 400)
RESIZED = (760, 560)
RESIZED_LOG_AREA = (18, 154, RESIZED[0] - 36, RESIZED[1] - 206)
RESIZED_CLEAR_BUTTON = (18, RESIZED[1] - 44, 80, 30)
# The log right of where the dialog's own width ends (and of its short records): text there has wrapped
# at the new width.
RESIZED_RIGHT_BAND = (560, 154, RESIZED[0] - 18 - 560, RESIZED[1] - 206)


def find_window():
    result = run(["xdotool", "search", "--onlyvisible", "--name", "^Sorrelby Configuration$"])
    ids = result.stdout.split()
    return ids[0] if ids else None


def window_origin(window):
    values = {}
    for line in run(["xdotool", "getwindowgeometry", "--shell", window]).stdout.splitlines():
        key, _, value = line.partition("=")
        values[key] = value
    return int(values["X"]), int(values["Y"])


def click(window, place):
    x, y, width, height = place
    run(["xdotool", "mousemove", "--window", window, str(x + width // 2), str(y + height // 2), "click", "1"])


def screenshot(path):
    run(["import", "-window", "root", path], timeout=30)


def window_size(window):
    values = dict(line.partition("=")[::2]
                  for line in run(["xdotool", "getwindowgeometry", "--shell", window]).stdout.splitlines())
    return int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))


def log_ink(window, work, area=LOG_AREA):
    """The share of dark pixels inside `area` of the log (0 for an empty log)."""
    path = os.path.join(work, "probe.png")
    screenshot(path)
    ox, oy = window_origin(window)
    x, y, width, height = area
    inner = "%dx%d+%d+%d" % (width - 24, height - 24, ox + x + 4, oy + y + 4)  # inside the frame and bars
    result = run(["convert", path, "-crop", inner, "+repage", "-colorspace", "Gray", "-threshold", "50%",
                  "-negate", "-format", "%[fx:mean]", "info:"], timeout=30)
    return float(result.stdout.strip())


def right_margin_clear(window, work, size):
    """True when the window's margin right of the "Log" frame (its last 8 pixel columns, from the log
    band's top to the bottom) is plain background, at the window's `size`: nothing of the log group
    reaches out of its frame."""
    path = os.path.join(work, "margin.png")
    screenshot(path)
    ox, oy = window_origin(window)
    width, height = size
    margin = "7x%d+%d+%d" % (height - 144, ox + width - 8, oy + 140)
    result = run(["convert", path, "-crop", margin, "+repage", "-colorspace", "Gray", "-format",
                  "%[fx:maxima-minima]", "info:"], timeout=30)
    return float(result.stdout.strip()) < 0.01


def send_delete_window(window):
    """Asks the window to close as a window manager does (ClientMessage WM_PROTOCOLS/WM_DELETE_WINDOW)."""
    x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class XClientMessageEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    check(display, "cannot open the X display")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.l[1] = 0  # CurrentTime
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def body():
    program, work, outdir = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(outdir, exist_ok=True)
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir, exist_ok=True)
    record = os.path.join(work, "opened.txt")
    opener = os.path.join(bindir, "xdg-open")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\" >> '%s'; done\n" % record)
    os.chmod(opener, 0o755)

    here = os.path.dirname(os.path.abspath(__file__))
    # The sanitizers' reports about the GTK stack's own memory and threads are left out.
    tsan = os.environ.get("TSAN_OPTIONS", "")
    env = program_env({"PATH": bindir + os.pathsep + os.environ.get("PATH", ""), "NO_AT_BRIDGE": "1",
                       "LSAN_OPTIONS": "suppressions=" + os.path.join(here, "gtk-leaks.supp"),
                       "TSAN_OPTIONS": (tsan + ":" if tsan else "") + "suppressions=" +
                       os.path.join(here, "gtk-races.supp")}, display=True)
    process = subprocess.Popen([program, "--view", "gtk", "--data-root", os.path.join(work, "data")],
                               stdout=sys.stdout, stderr=sys.stderr, env=env)
    try:
        window = wait_until(find_window, WINDOW_WAIT, "the window")
        wait_until(lambda: tcp_listening(12654), 10, "the local servers")
        screenshot(os.path.join(outdir, "main-dialog.png"))
        check(right_margin_clear(window, work, DEFAULT_SIZE), "the log group reaches out of its frame")

        click(window, CLEAR_BUTTON)
        wait_until(lambda: log_ink(window, work) == 0.0, 10, "an empty log after Clear")

        # An address too long for the configuration page: "Config" logs a refusal and opens nothing.
        click(window, REMOTE_RADIO)
        click(window, ADDRESS_EDIT)
        run(["xdotool", "key", "ctrl+a"])
        run(["xdotool", "type", "--delay", "1", "a" * 300], timeout=60)
        click(window, CONFIG_BUTTON)
        wait_until(lambda: log_ink(window, work) > 0.0, 10, "the log line of the refused address")
        screenshot(os.path.join(outdir, "main-dialog-log.png"))
        check(not os.path.exists(record), "Config opened a cut address")

        click(window, CLEAR_BUTTON)
        wait_until(lambda: log_ink(window, work) == 0.0, 10, "an empty log after the second Clear")

        click(window, LOCAL_RADIO)
        click(window, CONFIG_BUTTON)
        opened = wait_until(lambda: os.path.exists(record) and open(record).read(), 10, "the opener's record")
        check(re.fullmatch(r"http://127\.0\.0\.1:12654/DeviceInterface/[1-9]\d*/1/\n", opened) is not None,
              "Config opened %r" % opened)
        screenshot(os.path.join(outdir, "main-dialog-final.png"))

        # Resized: the log fills the larger window (white once cleared by "Clear" at its new place), and
        # a long record wraps at the log's new width.
        run(["xdotool", "windowmove", window, "0", "0"])  # the larger window fits the 800x600 screen
        run(["xdotool", "windowsize", window, str(RESIZED[0]), str(RESIZED[1])])
        wait_until(lambda: window_size(window) == RESIZED, 10, "the resized window")
        click(window, RESIZED_CLEAR_BUTTON)
        wait_until(lambda: log_ink(window, work, RESIZED_LOG_AREA) == 0.0, 10,
                   "an empty log filling the resized window after Clear")
        click(window, REMOTE_RADIO)
        click(window, CONNECT_BUTTON)  # the 300-character address: "Connecting to server" names it
        wait_until(lambda: log_ink(window, work, RESIZED_RIGHT_BAND) > 0.0, 10,
                   "a long record wrapped at the resized log's width")
        screenshot(os.path.join(outdir, "main-dialog-resized.png"))
        check(right_margin_clear(window, work, RESIZED), "the resized log group reaches out of its frame")

        # Back to its own size: the log shrinks with the window, and the long records wrap again at its
        # own width instead of running out of the window.
        run(["xdotool", "windowsize", window, str(DEFAULT_SIZE[0]), str(DEFAULT_SIZE[1])])
        wait_until(lambda: window_size(window) == DEFAULT_SIZE, 10, "the window at its own size again")
        click(window, CONNECT_BUTTON)  # one more long record, laid out at the shrunk width
        wait_until(lambda: right_margin_clear(window, work, DEFAULT_SIZE), 10,
                   "the log shrunk back inside its frame")
        screenshot(os.path.join(outdir, "main-dialog-shrunk.png"))
        click(window, LOCAL_RADIO)

        send_delete_window(window)
        code = process.wait(timeout=30)  # its release joins every thread: slow on a loaded machine
        process = None
        check(code == 0, "closing the window ended the program with %d" % code)
    except Failure:
        screenshot(os.path.join(outdir, "main-dialog-failure.png"))
        raise
    finally:
        if process is not None:
            process.kill()
            process.wait()


if __name__ == "__main__":
    main(body)
