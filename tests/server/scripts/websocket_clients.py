"""WebSocket clients of the relay server's pages, with the `websockets` package (Debian's
python3-websockets). Prints one line per scenario: "<name> <outcome>".

usage: websocket_clients.py PORT SESSION_ID
"""
import asyncio
import json
import sys

import websockets

port, session = int(sys.argv[1]), sys.argv[2]
base = "ws://127.0.0.1:%d" % port
origin = "http://127.0.0.1:%d" % port


def identification(cookie):
    return json.dumps({"MessageType": "qvx:CookieMonitorIdentification", "CookieValue": cookie})


xml_messages = {"count": 0}


async def receive_json(ws):
    """The next JSON message; the XML messages the server forwards to a logged-in monitor (the
    device connection messages after the first Welcome) are counted and skipped."""
    for _ in range(1000):
        text = await asyncio.wait_for(ws.recv(), 10)
        if text.startswith("<"):
            xml_messages["count"] += 1
            continue
        return json.loads(text)
    raise RuntimeError("no JSON message")


async def authenticated():
    async with websockets.connect(base + "/websocket_auth", subprotocols=["qvx"], origin=origin, close_timeout=30,
                                  extra_headers={"Cookie": "usid=" + session}, open_timeout=10) as ws:
        print("auth-subprotocol", ws.subprotocol)
        await ws.send(identification(session))
        welcome = await receive_json(ws)
        print("auth-welcome", welcome.get("MessageType"), welcome.get("User"))
        await ws.send(json.dumps({"MessageType": "qvx:Alive"}))
        pong = await ws.ping(b"probe")
        await asyncio.wait_for(pong, 10)
        print("ping pong")
        # A message sent in three fragments arrives as one.
        text = identification(session)
        await ws.send([text[:10], text[10:40], text[40:]])
        again = await receive_json(ws)
        print("fragments", again.get("MessageType"))
        print("device-messages", "some" if xml_messages["count"] > 0 else "none")
        await ws.close(1000, "done")
        print("close", ws.close_code)


async def plain():
    async with websockets.connect(base + "/websocket", subprotocols=["qvx"], open_timeout=10, close_timeout=30) as ws:
        await ws.send(identification("0000000000000000"))
        rejected = await receive_json(ws)
        print("plain-stale", rejected.get("MessageType"))
        await ws.send(identification(session))
        welcome = await receive_json(ws)
        print("plain-welcome", welcome.get("MessageType"), welcome.get("User"))


async def refused(name, path, **options):
    try:
        async with websockets.connect(base + path, subprotocols=["qvx"], open_timeout=10, **options):
            print(name, "opened")
    except websockets.exceptions.InvalidStatusCode as error:
        print(name, error.status_code)
    except websockets.exceptions.InvalidHandshake as error:
        print(name, type(error).__name__)


async def main():
    await authenticated()
    await plain()
    await refused("auth-without-login", "/websocket_auth")
    await refused("auth-foreign-origin", "/websocket_auth", origin="http://evil.example",
                  extra_headers={"Cookie": "usid=" + session})
    await refused("capital-path", "/WebSocket")


asyncio.run(main())
