#!/usr/bin/python3
"""A receiver app's side of the WebSocket, for the receiver-app server tests.

receiver_app_client.py URL SOURCE_ADDRESS OUT_FILE [FRAME ...]

Connects to URL from SOURCE_ADDRESS, sends each FRAME in order and then stays
connected, writing one line per event to OUT_FILE (flushed at once):
"open", "recv <text>", "recvbin <length>", "closed <code>", "error <text>".
FRAME forms: "t:<text>" a text frame, "b:<text>" a binary frame,
"deep:<n>" a text frame of n nested arrays, "big:<n>" a text frame of n bytes,
"flood:<n>:<seconds>" text frames of n bytes back to back for that long (each
send waits while the server takes nothing; the event "flooded <count>" says how
many went), "wait:<text>" waits until a frame <text> has been received,
"file:<path>" waits until the file exists.
"""
import asyncio
import os
import sys

import websockets


def main():
    url, source, out_path = sys.argv[1], sys.argv[2], sys.argv[3]
    frames = sys.argv[4:]
    out = open(out_path, "a", buffering=1)
    received = []
    got = asyncio.Event()

    def note(line):
        out.write(line + "\n")
        out.flush()

    async def reader(ws):
        try:
            async for message in ws:
                if isinstance(message, str):
                    received.append(message)
                    note("recv " + message)
                else:
                    note("recvbin %d" % len(message))
                got.set()
        except websockets.ConnectionClosed:
            pass
        note("closed %s" % ws.close_code)

    async def run():
        try:
            ws = await websockets.connect(url, local_addr=(source, 0), ping_interval=None,
                                          max_size=None, compression=None)
        except Exception as e:  # noqa: BLE001 - the test reads the reason
            note("error " + repr(e))
            return
        note("open")
        task = asyncio.ensure_future(reader(ws))
        try:
            for frame in frames:
                kind, _, value = frame.partition(":")
                if kind == "t":
                    await ws.send(value)
                elif kind == "b":
                    await ws.send(value.encode())
                elif kind == "deep":
                    n = int(value)
                    await ws.send("[" * n + "]" * n)
                elif kind == "big":
                    await ws.send("x" * int(value))
                elif kind == "flood":
                    size, _, seconds = value.partition(":")
                    payload = "x" * int(size)
                    loop = asyncio.get_running_loop()
                    end = loop.time() + float(seconds)
                    sent = 0
                    while loop.time() < end:
                        try:
                            await asyncio.wait_for(ws.send(payload), end - loop.time())
                        except asyncio.TimeoutError:
                            break
                        sent += 1
                    note("flooded %d" % sent)
                elif kind == "file":
                    while not os.path.exists(value):
                        await asyncio.sleep(0.01)
                elif kind == "wait":
                    while value not in received:
                        got.clear()
                        await got.wait()
        except websockets.ConnectionClosed:
            pass
        await task

    asyncio.run(run())


if __name__ == "__main__":
    main()
