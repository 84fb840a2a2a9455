#!/usr/bin/env python3
"""Reads one HTTP reply from standard input with the standard library's own client parser and prints
its status, reason, Content-Type, Content-Length and body, one per line."""
import http.client
import io
import sys


class _Socket:
    def __init__(self, data):
        self._data = data

    def makefile(self, *args, **kwargs):
        return io.BytesIO(self._data)


def main():
    reply = http.client.HTTPResponse(_Socket(sys.stdin.buffer.read()))
    reply.begin()
    body = reply.read()
    print(reply.status)
    print(reply.reason)
    print(reply.getheader("Content-Type"))
    print(reply.getheader("Content-Length"))
    print(body.decode("utf-8"))


if __name__ == "__main__":
    main()
