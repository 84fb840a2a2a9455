#!/usr/bin/env python3
"""Opens a player page in headless Chromium and watches its video element play, on loopback.

    chromium_player.py [--play-from-listing NAME] URL SECONDS SCREENSHOT PROFILE_DIR [VIDEO_ID [STATUS_ID]]

Drives Chromium over its DevTools pipe (--remote-debugging-pipe: commands on fd 3, answers on fd 4,
each a JSON text ended by a NUL byte). Loads URL, waits (at most 30 s) until the video element
(VIDEO_ID, default "VideoObject") plays, then reads its currentTime every 0.5 s for SECONDS seconds.
Then takes a screenshot of the video element's area into SCREENSHOT (PNG, written to a temporary name
and renamed) and measures the variance of its pixels' brightness. With --play-from-listing, URL is a
stored-files listing: the script clicks the "Play" link in the row of the file NAME, as a user would,
and watches the page that opens. Prints, one per line:
    page ADDRESS     (with --play-from-listing) the address of the page the link opened
    start T          the currentTime when playing began
    time T           each reading
    end T            the last reading
    status TEXT      the text of the element STATUS_ID (default "PlayerStatus")
    size W H         the video's own size (videoWidth, videoHeight)
    variance V       the brightness variance of the screenshot's pixels (0 for a blank picture)
    error TEXT       what went wrong (then the exit status is 1)
Every wait is bounded; Chromium is ended when the script ends."""
import base64
import json
import os
import struct
import subprocess
import sys
import time
import zlib

START_TIMEOUT = 30.0
COMMAND_TIMEOUT = 20.0


class Browser:
    """Headless Chromium with its DevTools pipe; used from one thread."""

    def __init__(self, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The child reads commands on fd 3 and writes answers on fd 4 (moved out of the way first, in
        # case the pipes themselves are fds 3 and 4).
        def wire():
            os.dup2(to_browser_r, 100)
            os.dup2(from_browser_w, 101)
            os.dup2(100, 3)
            os.dup2(101, 4)
            os.close(100)
            os.close(101)
        self.process = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
             "--disable-background-networking", "--disable-sync", "--disable-component-update",
             "--mute-audio", "--window-size=1024,768", "--user-data-dir=" + profile,
             "--remote-debugging-pipe", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            pass_fds=(3, 4), preexec_fn=wire)
        os.close(to_browser_r)
        os.close(from_browser_w)
        os.set_blocking(self.from_browser, False)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def call(self, method, params=None, session=True):
        """Sends one command and returns its result; raises RuntimeError on an error or a timeout."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while time.monotonic() < deadline:
            while b"\0" in self.buffer:
                text, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(text)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError("%s: %s" % (method, answer["error"]))
                    return answer.get("result", {})
            try:
                data = os.read(self.from_browser, 1 << 20)
                if not data:
                    raise RuntimeError("Chromium closed its pipe")
                self.buffer += data
            except BlockingIOError:
                time.sleep(0.01)
        raise RuntimeError("%s: no answer" % method)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except (RuntimeError, OSError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)


def png_pixels(data):
    """(width, height, channels, rows) of an 8-bit RGB or RGBA PNG, rows unfiltered."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, width, height, channels = 8, b"", 0, 0, 0
    while at + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            if depth != 8 or colour not in (2, 6):
                raise ValueError("PNG colour type %d depth %d" % (colour, depth))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xff
            elif kind == 2:
                line[x] = (line[x] + up) & 0xff
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xff
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xff
        rows.append(line)
        previous = line
    return width, height, channels, rows


def brightness_variance(png):
    width, height, channels, rows = png_pixels(png)
    values = [(row[x] * 299 + row[x + 1] * 587 + row[x + 2] * 114) / 1000.0
              for row in rows for x in range(0, width * channels, channels)]
    if not values:
        return 0.0
    mean = sum(values) / len(values)
    return sum((v - mean) ** 2 for v in values) / len(values)


def follow_play_link(browser, name):
    """Clicks the "Play" link in the listing row whose name link reads `name` and waits (bounded) until
    the page it opens has loaded; returns that page's address."""
    listing = None
    deadline = time.monotonic() + START_TIMEOUT
    while listing is None and time.monotonic() < deadline:
        href = browser.evaluate("location.href")
        if href != "about:blank" and browser.evaluate("document.readyState") == "complete":
            listing = href
        else:
            time.sleep(0.1)
    clicked = browser.evaluate(
        "(function(name){for (const row of document.querySelectorAll('tr')) {"
        "const links = Array.from(row.querySelectorAll('a'));"
        "if (!links.length || links[0].textContent !== name) continue;"
        "const play = links.find(a => a.textContent === 'Play'); if (!play) return false;"
        "play.click(); return true;} return false;})(%s)" % json.dumps(name))
    if not clicked:
        raise RuntimeError("no Play link in the row of %s" % name)
    while time.monotonic() < deadline:
        if browser.evaluate("location.href") != listing and browser.evaluate("document.readyState") == "complete":
            return browser.evaluate("location.href")
        time.sleep(0.1)
    raise RuntimeError("the Play link of %s opened no page" % name)


def main(argv):
    from_listing = None
    if argv and argv[0] == "--play-from-listing":
        from_listing, argv = argv[1], argv[2:]
    url, seconds, screenshot, profile = argv[0], float(argv[1]), argv[2], argv[3]
    video_id = argv[4] if len(argv) > 4 else "VideoObject"
    status_id = argv[5] if len(argv) > 5 else "PlayerStatus"
    video = "document.getElementById(%s)" % json.dumps(video_id)
    status = "(document.getElementById(%s) || {}).textContent" % json.dumps(status_id)
    browser = Browser(profile)
    try:
        targets = browser.call("Target.getTargets", session=False)["targetInfos"]
        page = [t for t in targets if t.get("type") == "page"][0]
        browser.session = browser.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True},
                                       session=False)["sessionId"]
        browser.call("Page.enable")
        browser.call("Page.navigate", {"url": url})
        if from_listing is not None:
            print("page %s" % follow_play_link(browser, from_listing), flush=True)
        deadline = time.monotonic() + START_TIMEOUT
        started = None
        while time.monotonic() < deadline:
            playing = browser.evaluate("(function(v){return v && !v.paused && v.readyState >= 3 ? v.currentTime : "
                                       "null;})(%s)" % video)
            if playing is not None:
                started = playing
                break
            time.sleep(0.25)
        print("status %s" % browser.evaluate(status), flush=True)
        if started is None:
            print("error the video did not start playing", flush=True)
            return 1
        print("start %.3f" % started, flush=True)
        last = started
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            time.sleep(0.5)
            last = browser.evaluate("%s.currentTime" % video)
            print("time %.3f" % last, flush=True)
        print("end %.3f" % last, flush=True)
        print("status %s" % browser.evaluate(status), flush=True)
        print("size %s" % browser.evaluate("%s.videoWidth + ' ' + %s.videoHeight" % (video, video)), flush=True)
        rect = browser.evaluate("(function(r){return [r.left, r.top, r.width, r.height];})"
                                "(%s.getBoundingClientRect())" % video)
        shot = browser.call("Page.captureScreenshot", {
            "format": "png", "clip": {"x": rect[0], "y": rect[1], "width": rect[2], "height": rect[3], "scale": 1}})
        png = base64.b64decode(shot["data"])
        with open(screenshot + ".tmp", "wb") as f:
            f.write(png)
        os.rename(screenshot + ".tmp", screenshot)
        print("variance %.1f" % brightness_variance(png), flush=True)
        return 0
    except (RuntimeError, OSError, ValueError, IndexError, KeyError, TypeError) as e:
        print("error %s" % e, flush=True)
        return 1
    finally:
        browser.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
