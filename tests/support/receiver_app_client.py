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
"file:<path>" waits until the file exists, "fetch:<seconds>:<path>" waits for a
media URL (a LOAD's "url" or a PLAY's "uri", the last one received) and GETs it
from SOURCE_ADDRESS into <path> for that long, asking again whenever an answer
ends sooner, as a player that takes one frame per request does; the WebSocket
goes on meanwhile and the event "fetched <status> <bytes> [<error>]" ends it.
"""
import asyncio
import http.client
import json
import os
import sys
import time
import urllib.parse

import websockets


def media_url(texts):
    """The URL of the last LOAD or PLAY among texts, or None."""
    for text in reversed(texts):
        try:
            message = json.loads(text)
        except ValueError:
            continue
        if isinstance(message, dict):
            url = message.get("url") if message.get("instruction") == "LOAD" else None
            url = url or (message.get("uri") if message.get("command") == "PLAY" else None)
            if url:
                return url
    return None


def fetch(url, source, seconds, path):
    """(status, bytes, error): the last answer's status, what was written, why it ended early."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path + ("?" + parts.query if parts.query else "")
    end = time.monotonic() + seconds
    status, total = 0, 0
    with open(path, "wb") as out:
        while time.monotonic() < end:
            # A live stream never goes quiet for long: a read that waits this long ends the fetch.
            connection = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=5,
                                                    source_address=(source, 0))
            try:
                connection.request("GET", target)
                answer = connection.getresponse()
                status = answer.status
                if status != 200:
                    break
                while time.monotonic() < end:
                    chunk = answer.read1(1 << 16)
                    if not chunk:
                        break
                    out.write(chunk)
                    total += len(chunk)
            except (OSError, http.client.HTTPException) as e:
                return status, total, repr(e)
            finally:
                connection.close()
    return status, total, ""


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
                elif kind == "fetch":
                    seconds, _, path = value.partition(":")
                    while media_url(received) is None:
                        got.clear()
                        await got.wait()
                    status, total, error = await asyncio.get_running_loop().run_in_executor(
                        None, fetch, media_url(received), source, float(seconds), path)
                    note(("fetched %d %d %s" % (status, total, error)).rstrip())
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
