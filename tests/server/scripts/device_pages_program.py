"""The real program's device pages with a real XML device peer: the devices page shows the device's
name escaped, the PTZ command page hands a "Move Camera" command to the device, the client streams page
answers from the device's rules, and HEAD of "/swfobject.js" carries the served length.

Usage: device_pages_program.py PROGRAM DATAROOT (run inside a network namespace of its own)."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import xml_peer  # noqa: E402

BASE = "http://127.0.0.1:12654"


def curl(*arguments):
    return subprocess.run(["curl", "-s", "--max-time", "10"] + list(arguments), capture_output=True,
                          timeout=30).stdout.decode("utf-8", "replace")


def main():
    program, data_root = sys.argv[1], sys.argv[2]
    process = xml_peer.start_headless_program(program, ["--data-root", data_root])
    try:
        peer = xml_peer.connect_device(process, 2001, "")
        if peer is None:
            return 1
        peer.login("Gate <2> & co")
        peer.send_status("Gate <2> & co")
        peer.send_rules()
        print("synced %s" % peer.sync(), flush=True)
        page = curl(BASE + "/videostreams.html")
        print("devices page escaped %s" % ("<LI>Gate &lt;2&gt; &amp; co<UL>" in page), flush=True)
        print("ptz %s" % curl(BASE + "/commands/ptz?device_id=2001&index=0&operation=move&angle=10&speed=5&time=2")
              .strip(), flush=True)
        command = peer.wait_for(lambda c: xml_peer.is_element(c, "CaptureDeviceCommand"))
        print("device command %s" % (command.get(xml_peer.qname("Type"), "") if command is not None else None),
              flush=True)
        streams = curl(BASE + "/client_streams?device_id=2001")
        print("client streams %s" % ("<P>No client streams found.</P>" in streams), flush=True)
        head = curl("-I", BASE + "/swfobject.js")
        body = curl(BASE + "/swfobject.js")
        print("swfobject head length %s" % ("Content-Length: %d\r\n" % len(body.encode()) in head), flush=True)
        peer.close()
    finally:
        code = xml_peer.stop_program(process)
    print("program exit %d" % code, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
