#!/usr/bin/python3
"""A relay for one circuit on an independent WebSocket implementation (python3-websockets).

Prints the port it listens on, then, as they happen, one line per thing the client does: each
upgrade's path and headers exactly as received, each Text message, each Binary message (hex),
and how each socket ended. It answers `connect` with `allocated` and `join` with `ready`, and
echoes Binary messages. It exits once two sockets have ended.
"""

import asyncio
import base64
import json
import sys

import websockets

ended = 0
finished = asyncio.Event()


def say(line):
    print(line, flush=True)


def compact(message):
    return json.dumps(message, separators=(",", ":"))


async def serve(ws, path=None):
    global ended
    say("UPGRADE " + ws.path)
    for name, value in ws.request_headers.raw_items():
        if name.lower() == "sec-websocket-key":
            # Random: print whether it is what the protocol asks for.
            value = "16 bytes" if len(base64.b64decode(value, validate=True)) == 16 else value
        say("HEADER " + name + ": " + value)
    try:
        async for message in ws:
            if isinstance(message, str):
                say("TEXT " + message)
                parsed = json.loads(message)
                if parsed["type"] == "connect":
                    await ws.send(compact({"type": "allocated", "circuit": "c-1",
                                           "lane": parsed["lane"],
                                           "generation": parsed["generation"],
                                           "join_ticket": " join-ticket-9 "}))
                elif parsed["type"] == "join":
                    await ws.send(compact({"type": "ready", "circuit": parsed["circuit"],
                                           "lane": parsed["lane"],
                                           "generation": parsed["generation"]}))
            else:
                say("BINARY " + message.hex())
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    say("END " + ws.path + " " + str(ws.close_code))
    ended += 1
    if ended == 2:
        finished.set()


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        say("PORT " + str(server.sockets[0].getsockname()[1]))
        try:
            await asyncio.wait_for(finished.wait(), 20)
        except asyncio.TimeoutError:
            say("TIMEOUT")


asyncio.run(main())
