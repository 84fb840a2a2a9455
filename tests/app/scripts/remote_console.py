"""The console's Remote Server controls of one program with one remote transport, as a user types them.

  1. "connect" with what is not an address is told at once (a web address, a bad IPv4 address, a bad
     port, a bad host name, an address no server can have); a well-formed name that does not resolve
     is told as such, and another host from a namespace with only loopback as unreachable.
  2. "connect 127.0.0.1:12654" (HOST:PORT) is taken; nothing listens there in Remote Server mode (the
     program's own servers are stopped), so the server is told not reachable. Then "local": the remote
     connection ends with its retries. A retry period later the program has not connected to its own
     server (no "reachable again", no conversation of its own on the relay port).
The program ends with exit code 0.

Usage: remote_console.py PROGRAM WORKDIR tcp|stream|datagrams (in a fresh network namespace)."""
import sys
import time

from programtest import check, main, run
from remote_instances import Topology

RETRY_SECONDS = 10  # the program's reconnect period
BAD = (("http://127.0.0.1:12654/", "is a web address"),
       ("999.1.1.1", "is not a valid IPv4 address"),
       ("127.0.0.1:99999", "has a bad port"),
       ("bad_name!", "is not a valid host name"),
       ("0.0.0.0", "names no host"),
       ("255.255.255.255", "is a broadcast or reserved address"),
       ("224.0.0.1", "is a multicast group"))


def own_conversations():
    """Established TCP connections to the relay port, and UDP sockets that talk to it."""
    tcp = run(["ss", "-tnH", "state", "established", "( dport = :12654 )"]).stdout.strip()
    udp = run(["ss", "-unH", "state", "established", "( dport = :12655 )"]).stdout.strip()
    return (tcp + "\n" + udp).strip()


def body():
    program, work, transport = sys.argv[1:4]
    topology = Topology("loopback", program, work)
    try:
        # Started alone, it runs the servers; "remote" stops them.
        device = topology.start_server("alone", ["--remote-transport", transport], console=True)
        device.follow()
        device.type("remote")
        device.wait_for("Remote Server", 10, device.text.find("Config: "))

        # 1.
        for address, told in BAD:
            mark = device.mark()
            device.type("connect " + address)
            device.wait_for(told, 3, mark)
            check("Connecting to server" not in device.text[mark:],
                  "%r was tried as a server:\n%s" % (address, device.text[mark:]))
        mark = device.mark()
        device.type("connect qvx-no-such-host.invalid")
        device.wait_for('Reason="the name could not be resolved"', 20, mark)
        # Another host, from a namespace with only loopback: no local address can reach it.
        mark = device.mark()
        device.type("connect 10.1.2.3")
        device.wait_for("No local address can reach the server", 3, mark)
        told = device.text[mark:]
        check("only loopback addresses" in told, "the reason is not given:\n" + told)
        check("Connecting to server" not in told, "10.1.2.3 was tried:\n" + told)

        # 2.
        mark = device.mark()
        device.type("connect 127.0.0.1:12654")
        device.wait_for("The server is not reachable", 20, mark)
        local = device.mark()
        device.type("local")
        device.wait_for("Local Server", 10, local)
        time.sleep(RETRY_SECONDS + 1.5)
        after = device.text[local:]
        for word in ("The server is reachable again", "Connecting to server"):
            check(word not in after, "%r after Local Server:\n%s" % (word, after[-3000:]))
        check(own_conversations() == "", "a conversation with its own server: %r" % own_conversations())
        device.type("quit")
        check(device.process.wait(timeout=20) == 0, "quit did not end the program with 0")
        device.process = None
    finally:
        topology.close()


main(body)
