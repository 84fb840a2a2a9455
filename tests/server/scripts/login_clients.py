"""Logs in to the relay server's pages with Python's standard HTTP clients.

usage: login_clients.py PORT USER PASSWORD [HOST]
Prints one line per scenario: "<name> <outcome>" where the outcome is what the server answered.
"""
import http.client
import sys
import urllib.error
import urllib.parse
import urllib.request

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
host = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
base = "http://%s:%d" % (host, port)


def opener_for(handler_class):
    if handler_class is urllib.request.HTTPBasicAuthHandler:
        # Basic credentials go with the first request, as browsers send them once they know the site.
        manager = urllib.request.HTTPPasswordMgrWithPriorAuth()
        manager.add_password(None, base + "/", user, password, is_authenticated=True)
    else:
        manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        manager.add_password(None, base + "/", user, password)
    return urllib.request.build_opener(handler_class(manager))


def user_menu_with(name, handler_class):
    try:
        with opener_for(handler_class).open(base + "/user_menu", timeout=10) as reply:
            body = reply.read().decode("utf-8")
            print(name, reply.status, "logged-in" if ("logged in as " + user) in body else "anonymous")
    except urllib.error.HTTPError as error:
        print(name, error.code, error.headers.get("WWW-Authenticate", "").split(" ")[0])
    except ValueError:
        # The Basic handler met the server's 401 with a Digest challenge, which it cannot answer.
        print(name, 401, "Digest")


user_menu_with("basic", urllib.request.HTTPBasicAuthHandler)
user_menu_with("digest", urllib.request.HTTPDigestAuthHandler)

# The login form with http.client, then the page with the session cookie on a new connection.
form = urllib.parse.urlencode({"username": user, "password": password, "redirect": "/user_menu"})
connection = http.client.HTTPConnection(host, port, timeout=10)
connection.request("POST", "/userlogin", body=form,
                   headers={"Content-Type": "application/x-www-form-urlencoded"})
reply = connection.getresponse()
body = reply.read().decode("utf-8")
cookie = reply.getheader("Set-Cookie", "")
connection.close()
print("form", reply.status, "success" if "User Login Successful" in body else "failure",
      "cookie" if cookie.startswith("usid=") and len(cookie.split(";")[0]) > 5 else "no-cookie")
connection = http.client.HTTPConnection(host, port, timeout=10)
connection.request("GET", "/user_menu", headers={"Cookie": cookie.split(";")[0]})
reply = connection.getresponse()
body = reply.read().decode("utf-8")
connection.close()
print("cookie", reply.status, "logged-in" if ("logged in as " + user) in body else "anonymous")
