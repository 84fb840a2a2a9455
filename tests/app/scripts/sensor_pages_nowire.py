"""Without a coordinator (no --wire) every sensor page through the Config address is the self-reloading
"Wired interface not ready!" page, and Chromium shows it.

Usage: sensor_pages_nowire.py PROGRAM WORKDIR OUTDIR (run inside a fresh network namespace)."""
import os
import re
import sys

from programtest import check, main, stop
from sensorweb import device_id, http_request, screenshot, start_program


def body():
    program, work, outdir = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(outdir, exist_ok=True)
    process, output = start_program(program, os.path.join(work, "data"))
    try:
        base = "/DeviceInterface/%d/1/" % device_id(output)
        for page in ("", "main_devices", "edit_general_device?address=1"):
            status, headers, content = http_request("GET", base + page)
            check(status == 200, "GET %s: %d" % (base + page, status))
            check(b"Wired interface not ready!" in content, "not the wire-not-ready page: %r" % content[:400])
            check(re.search(rb"http-equiv='refresh' content='\d+", content) is not None,
                  "the page does not reload itself: %r" % content[:400])
            check("no-cache" in headers.get("cache-control", ""), "the page may be cached: %r" % headers)
        screenshot("http://127.0.0.1:12654" + base, os.path.join(outdir, "wire_not_ready.png"))
        check(stop(process) == 0, "the program did not exit with 0")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
