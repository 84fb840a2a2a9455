"""A WebSocket monitor of the relay server's pages that waits for one binary message, with the
`websockets` package (Debian's python3-websockets). It logs in with the session cookie, writes
READY_FILE (under a temporary name, then renamed) once welcomed, and prints "binary LENGTH HEX" for the
first binary message (the text messages before it are skipped), or "no binary" after 20 s.

usage: websocket_binary_client.py PORT SESSION_ID READY_FILE
"""
import asyncio
import json
import os
import sys
import time

import websockets

port, session, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]


async def main():
    async with websockets.connect("ws://127.0.0.1:%d/websocket_auth" % port, subprotocols=["qvx"],
                                  origin="http://127.0.0.1:%d" % port, open_timeout=10, close_timeout=10,
                                  extra_headers={"Cookie": "usid=" + session}) as ws:
        await ws.send(json.dumps({"MessageType": "qvx:CookieMonitorIdentification", "CookieValue": session}))
        deadline = time.monotonic() + 20
        welcomed = False
        while time.monotonic() < deadline:
            try:
                message = await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                break
            if isinstance(message, bytes):
                print("binary", len(message), message.hex())
                await ws.close(1000, "done")
                return 0
            if not welcomed and message.startswith("{") and json.loads(message).get("MessageType") == "Welcome":
                welcomed = True
                print("welcome")
                sys.stdout.flush()
                with open(ready + ".tmp", "w") as f:
                    f.write("ready\n")
                os.rename(ready + ".tmp", ready)
        print("no binary")
        return 1


sys.exit(asyncio.run(main()))
