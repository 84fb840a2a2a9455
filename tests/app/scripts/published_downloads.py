"""A file a device peer publishes through the running program is stored in its downloads and its
address answered; that address downloads byte for byte with curl for a logged-in user whose level
meets the downloads file level, and answers 401 without a login and to a user of a lower level (each
refusal logged with its reason). Texting the address to the device's phones is the device's own
business once it has the answer: the program sends the device no "Send SMS" command, neither for a
device whose status has phone entries that take images and a modem able to send texts, nor for a
publication it refuses, and logs no "SMS File Publishing Failure".

Usage: published_downloads.py PROGRAM WORKDIR (run inside a fresh network namespace)."""
import hashlib
import os
import re
import stat
import subprocess
import sys
import time

from programtest import Drain, check, main, program_env, run, stop, tcp_listening, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import binary_peer  # noqa: E402

DEVICE = 81
SIZE = 5 * 1000 * 1000
# Loopback is not trusted here: only logins count.
ACCESS = ("<Access DefaultLevel='1' AcceptUnknownUsers='false' AcceptUnknownDevices='false' "
          "LoopbackTrust='false'>"
          "<User Name='publisher' Password='secret' Level='6'/>"
          "<User Name='anna' Password='annas' Level='5'/>"
          "<User Name='bob' Password='bobs' Level='3'/>"
          "<Device ID='%d' Password='secret'/></Access>" % DEVICE)
PHONES = ('<qvx:PhoneEntry qvx:Name="Ann" qvx:PhoneNumber="+111" qvx:SendImage="True"/>'
          '<qvx:PhoneEntry qvx:Name="Bob" qvx:PhoneNumber="+222" qvx:SendImage="False"/>'
          '<qvx:PhoneEntry qvx:Name="Cid" qvx:PhoneNumber="+333" qvx:SendImage="True"/>')


def sms_commands(text):
    """The (phone number, text) of every "Send SMS" command in `text`."""
    found = []
    for command in re.findall(r'<qvx:CaptureDeviceCommand [^>]*qvx:Type="Send SMS"[^>]*>(.*?)</qvx:CaptureDeviceCommand>',
                              text, re.S):
        number = re.search(r"<qvx:PhoneNumber>([^<]*)<", command)
        body = re.search(r"<qvx:Text>([^<]*)<", command)
        found.append((number.group(1) if number else "", body.group(1) if body else ""))
    return found


def publish(port, payload, device, modem, name):
    """Logs device `device` (its phones able to send texts when `modem`) with a publishing user in on
    one binary conversation and publishes `payload` as `name`. Returns the "File Published" reply's
    (result, address) and the "Send SMS" commands the device was sent within 3 s of the reply."""
    peer = binary_peer.FramePeer(port)
    try:
        peer.send(binary_peer.xml(
            '<qvx:CaptureDeviceConfig qvx:DeviceModel="publisher" qvx:SoftwareVersion="1.0" qvx:DeviceID="%d" '
            'qvx:Password="secret"/>' % device))
        peer.send(binary_peer.xml(
            '<qvx:CaptureDeviceStatus qvx:DeviceID="%d"><qvx:Name>Publisher</qvx:Name>'
            '<qvx:PhoneTextMessages qvx:Active="%s" qvx:Enable="True">%s</qvx:PhoneTextMessages>'
            '</qvx:CaptureDeviceStatus>' % (device, "True" if modem else "False", PHONES)))
        peer.send(binary_peer.xml("<qvx:MonitorIdentification><qvx:UserName>publisher</qvx:UserName>"
                                  "<qvx:Password>secret</qvx:Password></qvx:MonitorIdentification>"))
        time.sleep(0.5)  # the login is handled before the request that follows it on the conversation
        request = binary_peer.xml(
            '<qvx:MaintenanceMessage qvx:Type="Publish File"><qvx:ReceiveToken>7</qvx:ReceiveToken>'
            '<qvx:FileName>%s</qvx:FileName><qvx:DataSize>%d</qvx:DataSize>'
            '<qvx:DeviceID>%d</qvx:DeviceID></qvx:MaintenanceMessage>' % (name, len(payload), device))
        peer.send(request + b"\0" + payload)
        deadline = time.monotonic() + 60
        reply = None
        commands = []
        while time.monotonic() < deadline:
            body = peer.next_body(deadline)
            if body is None:
                break
            text = binary_peer.text_of(body).decode("utf-8", "replace")
            commands += sms_commands(text)
            found = re.search(r'<qvx:MaintenanceMessage qvx:Type="File Published">(.*?)</qvx:MaintenanceMessage>',
                              text, re.S)
            if found and reply is None:
                result = re.search(r"<qvx:Result>([^<]*)<", found.group(1))
                address = re.search(r"<qvx:Address>([^<]*)<", found.group(1))
                reply = (int(result.group(1)) if result else None, address.group(1) if address else "")
                # The texts follow the reply; a bounded look for them (and for any extra one).
                deadline = min(deadline, time.monotonic() + 3)
        if reply is None:
            raise AssertionError("no File Published reply")
        return reply, commands
    finally:
        peer.close()


def curl_code(url, target, user=None):
    arguments = ["curl", "-s", "-m", "30", "-o", target, "-w", "%{http_code}"]
    if user:
        arguments += ["--basic", "-u", user]
    return run(arguments + [url], timeout=40).stdout


def body():
    program, work = sys.argv[1], sys.argv[2]
    data = os.path.join(work, "data")
    access = os.path.join(work, "access.xml")
    with open(access, "w") as f:
        f.write(ACCESS)
    os.chmod(access, stat.S_IRUSR | stat.S_IWUSR)
    payload = os.urandom(SIZE)
    process = subprocess.Popen([program, "--view", "headless", "--data-root", data, "--access-file", access],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=program_env())
    output = Drain(process.stdout)
    try:
        wait_until(lambda: tcp_listening(12654), 15, "TCP 12654 listening")
        (result, address), commands = publish(12654, payload, DEVICE, True, "survey report.bin")
        check(result == 0, "publication result %r (%s)" % (result, output.tail()))
        check(commands == [], "the publishing device was sent texts: %r" % commands)
        check(re.match(r"^http://127\.0\.0\.1:12654/Downloads/\d\d_\d\d_\d\d_survey report\.bin$", address),
              "address %r" % address)
        url = address.replace(" ", "%20")
        copy = os.path.join(work, "copy.bin")
        check(curl_code(url, copy, "anna:annas") == "200", "anna could not download " + url)
        with open(copy, "rb") as f:
            check(hashlib.sha256(f.read()).digest() == hashlib.sha256(payload).digest(), "the download differs")
        denied = output.count("Server file access denied by default permission")
        check(curl_code(url, os.devnull) == "401", "no login was not refused")
        check(curl_code(url, os.devnull, "bob:bobs") == "401", "bob (level 3) was not refused")
        wait_until(lambda: output.count("Server file access denied by default permission") >= denied + 2, 5,
                   "both refusals logged")
        check("Required level" in output.tail(), "the refusal does not name the level: " + output.tail())

        # A publication the server refuses (a name that would leave the folder) is answered with its
        # result; the device is sent no text for it either.
        (result, address), commands = publish(12654, b"x", DEVICE, True, "../escape.bin")
        check(result == 1 and address == "", "the refused publication was answered %r %r" % (result, address))
        check(commands == [], "a refused publication was texted: %r" % commands)
        check(not output.has("SMS File Publishing Failure"), "the server logged a texting failure")
        check(stop(process) == 0, "SIGTERM did not end the program with 0")
        process = None
    finally:
        if process is not None:
            print(output.tail())
            process.kill()
            process.wait()


main(body)
