"""A monitor logged in to the running program sends a device command for a device nobody serves: the
"Device Command Rejected" answer carries the chain with the requesting monitor's id in front, as every
answer routed back to a monitor does ("ID,5" for a command sent with chain "5").

Usage: command_rejection.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from monitor_peer import Conversation, identification, is_pong, message, PING  # noqa: E402
from xml_peer import attrs, start_headless_program, stop_program  # noqa: E402
from programtest import check, main, tcp_listening, wait_until  # noqa: E402

ACCESS = """<Access DefaultLevel='1' AcceptUnknownUsers='false' LoopbackTrust='false'>
  <User Name='anna' Password='annapw' Level='8'/>
</Access>
"""


def body():
    program, work = sys.argv[1], sys.argv[2]
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, 0o600)
    process = start_headless_program(program, ["--data-root", os.path.join(work, "data"), "--access-file", access])
    try:
        wait_until(lambda: tcp_listening(12654), 15, "TCP 12654 listening")
        anna = Conversation("127.0.0.1", 12654, None)
        anna.send(identification("anna", "annapw"))
        anna.send(PING)
        pong, before = anna.until(is_pong)
        check(pong, "no answer to the login")
        ids = [re.search(r'qvx:MonitorID="(\d+)"', d) or re.search(r"<qvx:MonitorID>(\d+)<", d) for d in before]
        ids = [m.group(1) for m in ids if m]
        check(ids, "no monitor id among:\n" + "\n".join(before))
        monitor_id = ids[-1]
        anna.send(message('<qvx:CaptureDeviceCommand%s/>' % attrs(Type="Set Device Name", DeviceID=987654,
                                                                  MonitorsChain="5", Name="x")))
        rejection, _ = anna.until(lambda d: "Device Command Rejected" in d)
        check(rejection, "no rejection came back")
        chains = re.findall(r'<qvx:MonitorsChain>([^<]*)</qvx:MonitorsChain>|qvx:MonitorsChain="([^"]*)"',
                            rejection.split("CaptureDeviceCommand")[0])
        chains = [a or b for a, b in chains]
        print("rejection chain %s (monitor %s)" % (chains, monitor_id), flush=True)
        check(chains and chains[0] == monitor_id + ",5",
              "the rejection's chain is %r, not %r:\n%s" % (chains, monitor_id + ",5", rejection))
        anna.sock.close()
    finally:
        code = stop_program(process)
    check(code == 0, "the program exited with %d" % code)


main(body)
