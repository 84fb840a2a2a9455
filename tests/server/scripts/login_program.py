"""The program's own pages and HTTP logins, end to end, inside a fresh network namespace.

Starts qvx-configurator headless with an access file that lists anna, gives the namespace a veth pair
(eth9 10.9.0.1, eth8 10.9.0.2) so that a browser can come from an address that is not loopback, and
checks with curl, Python's http.client/urllib and headless Chromium:
- a remote anonymous browser gets the 401 challenge, not a page;
- Basic, Digest and the login form with its "usid" cookie log anna in; a wrong password is refused;
- the login, user menu and logout pages load in Chromium (screenshots kept in OUTDIR);
- a redirect value carrying markup or "//host" is neutralised.

Usage: login_program.py PROGRAM WORKDIR OUTDIR (run inside the namespace)."""
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "scripts"))
from programtest import OutputReader, check, main, program_env, run, stop, tcp_listening, wait_until  # noqa: E402

REMOTE = "10.9.0.1"  # the server's address on eth9; a browser reaching it is not a loopback peer
LOCAL = "127.0.0.1"


def curl(args, timeout=15):
    reply = run(["curl", "-s", "-i", "-m", "10"] + args, timeout=timeout)
    return reply.stdout


def status_of(reply):
    # The last status line (curl shows every reply of a Digest exchange).
    lines = re.findall(r"^HTTP/1\.[01] (\d{3})", reply, re.M)
    return int(lines[-1]) if lines else 0


def chromium(args, work, timeout=60):
    argv = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--user-data-dir=" + os.path.join(work, "chromium"), "--window-size=800,600"] + args
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=program_env())


def screenshot(url, path, work):
    if os.path.exists(path):
        os.remove(path)
    chromium(["--screenshot=" + path, url], work)
    check(os.path.exists(path) and os.path.getsize(path) > 1000, "no screenshot of " + url)
    with open(path, "rb") as image:
        check(image.read(8) == b"\x89PNG\r\n\x1a\n", "the screenshot of %s is not a PNG" % url)


def dom(url, work):
    return chromium(["--dump-dom", url], work).stdout


def body():
    program, work, outdir = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(outdir, exist_ok=True)
    run(["ip", "link", "set", "lo", "up"])
    run(["ip", "link", "add", "eth9", "type", "veth", "peer", "name", "eth8"])
    run(["ip", "addr", "add", REMOTE + "/24", "dev", "eth9"])
    run(["ip", "addr", "add", "10.9.0.2/24", "dev", "eth8"])
    run(["ip", "link", "set", "eth9", "up"])
    run(["ip", "link", "set", "eth8", "up"])

    access = os.path.join(work, "access.xml")
    with open(access, "w") as out:
        out.write("<Access DefaultLevel='1'><User Name='anna' Password='annapw' Level='7'/></Access>")
    os.chmod(access, 0o600)
    process = subprocess.Popen([program, "--view", "headless", "--data-root", os.path.join(work, "data"),
                                "--access-file", access],
                               stdout=subprocess.PIPE, stderr=sys.stderr, env=program_env())
    output = OutputReader(process.stdout.fileno())
    try:
        wait_until(lambda: tcp_listening(12654), 20, "TCP 12654 listening")
        remote = "http://%s:12654" % REMOTE
        local = "http://%s:12654" % LOCAL
        via_eth8 = ["--interface", "10.9.0.2"]

        # A remote anonymous browser: the challenge, after its one-second delay, never the page.
        reply = curl(via_eth8 + [remote + "/user_menu"])
        check(status_of(reply) == 401, "remote anonymous /user_menu: %r" % reply[:200])
        check('WWW-Authenticate: Digest realm="user@10.9.0.1",qop="auth",nonce="' in reply, "challenge: %r" % reply)
        check("Devices" not in reply, "the page leaked to a remote anonymous browser")
        print("remote anonymous: 401", flush=True)

        # Basic, Digest, and a wrong password.
        reply = curl(via_eth8 + ["-u", "anna:annapw", remote + "/user_menu"])
        check(status_of(reply) == 200 and "You are logged in as anna" in reply, "basic: %r" % reply[:300])
        reply = curl(via_eth8 + ["--digest", "-u", "anna:annapw", remote + "/user_menu"])
        check(status_of(reply) == 200 and "You are logged in as anna" in reply, "digest: %r" % reply[:300])
        reply = curl(via_eth8 + ["-u", "anna:wrongpw", remote + "/user_menu"])
        check(status_of(reply) == 401, "wrong basic password: %r" % reply[:200])
        print("curl basic/digest: logged in; wrong password: 401", flush=True)

        # The login form and its cookie.
        jar = os.path.join(work, "cookies.txt")
        reply = curl(via_eth8 + ["-c", jar, "--data", "username=anna&password=annapw&redirect=/user_menu",
                                 remote + "/userlogin"])
        check("<h1>User Login Successful</h1>" in reply and "Set-Cookie: usid=" in reply, "form: %r" % reply)
        reply = curl(via_eth8 + ["-b", jar, remote + "/user_menu"])
        check("You are logged in as anna" in reply, "cookie: %r" % reply[:300])
        reply = curl(via_eth8 + ["--data", "username=anna&password=wrongpw", remote + "/userlogin"])
        check("<h1>User Login Failure!</h1>" in reply and "Set-Cookie" not in reply, "refused form: %r" % reply)
        reply = curl(via_eth8 + ["-b", jar, remote + "/userlogout"])
        check("<h1>Goodbye anna</h1>" in reply and "Set-Cookie: usid=; Path=/" in reply, "logout: %r" % reply)
        reply = curl(via_eth8 + ["-b", jar, remote + "/user_menu"])
        check(status_of(reply) == 401, "the ended session still lets in: %r" % reply[:200])
        print("curl form + cookie: logged in, refused, logged out", flush=True)

        # Python's own clients.
        clients = run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "login_clients.py"),
                       "12654", "anna", "annapw", REMOTE], timeout=60)
        for line in ("basic 200 logged-in", "digest 200 logged-in", "form 200 success cookie", "cookie 200 logged-in"):
            check(line in clients.stdout, "python: %s missing in %r" % (line, clients.stdout))
        clients = run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "login_clients.py"),
                       "12654", "anna", "wrongpw", REMOTE], timeout=60)
        for line in ("basic 401", "digest 401", "form 200 failure no-cookie", "cookie 401"):
            check(line in clients.stdout, "python wrong: %s missing in %r" % (line, clients.stdout))
        print("python clients: logged in; wrong password refused", flush=True)

        # The pages in Chromium.
        screenshot(local + "/userlogin?redirect=/user_menu", os.path.join(outdir, "login.png"), work)
        screenshot("http://anna:annapw@%s:12654/user_menu" % REMOTE, os.path.join(outdir, "user_menu.png"), work)
        menu = dom("http://anna:annapw@%s:12654/user_menu" % REMOTE, work)
        check("You are logged in as anna" in menu, "Chromium's user menu: %r" % menu[:400])
        screenshot(local + "/userlogout?redirect=/userlogin", os.path.join(outdir, "logout.png"), work)
        print("chromium: login, user menu and logout pages shown", flush=True)

        # Redirect values with markup or another host are neutralised.
        page = dom(local + "/userlogin?redirect=%27%3E%3Cscript%3Edocument.title%3D%27pwned%27%3C%2Fscript%3E", work)
        check("pwned" not in page.split("<body")[0] and "<script>" not in page, "markup ran: %r" % page[:400])
        for redirect in ("%2F%2Fevil.example%2F", "%2F%27%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E"):
            reply = curl(["--data", "username=anna&password=annapw&redirect=" + redirect, local + "/userlogin"])
            check("content='1;url=/user_menu'" in reply and "evil.example" not in reply and "<script>" not in reply,
                  "redirect %s: %r" % (redirect, reply))
        print("redirects neutralised", flush=True)

        output.pump(0.5)
        check("annapw" not in output.text and "wrongpw" not in output.text, "a password reached the log")
        check(stop(process, signal.SIGTERM) == 0, "the program did not exit with 0 on SIGTERM")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()


main(body)
