#!/usr/bin/env python3
"""Answers a WWW-Authenticate Digest challenge the way Python's urllib client does.

Arguments: URL, method, user name, password. The challenge text (the header value, "Digest ...") comes
on standard input. Prints the Authorization header value that urllib would send.
"""
import sys
import urllib.request

url, method, user, password = sys.argv[1:5]
challenge = sys.stdin.read().strip()
scheme, rest = challenge.split(" ", 1)
if scheme.lower() != "digest":
    sys.exit("not a Digest challenge")

manager = urllib.request.HTTPPasswordMgrWithDefaultRealm()
manager.add_password(None, url, user, password)
handler = urllib.request.HTTPDigestAuthHandler(manager)
request = urllib.request.Request(url, method=method)
fields = urllib.request.parse_keqv_list(filter(None, urllib.request.parse_http_list(rest)))
authorization = handler.get_authorization(request, fields)
if authorization is None:
    sys.exit("urllib refused the challenge")
print("Digest " + authorization)
