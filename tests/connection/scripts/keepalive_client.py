"""Reads two HTTP replies in a row on one kept-alive connection (Python's http.client checks the
framing: a reply whose Content-Length leaves bytes out breaks the second one). Prints, per reply,
the status and the body."""
import http.client
import sys

port = int(sys.argv[1])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
for path in sys.argv[2:]:
    conn.request("GET", path)
    reply = conn.getresponse()
    body = reply.read()
    sys.stdout.write("%d %r\n" % (reply.status, body))
conn.close()
