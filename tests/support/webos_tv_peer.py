#!/usr/bin/python3
"""A scripted webOS TV for the LG driver's tests.

SSAP over TLS (python3-websockets): answers hello, register, setPin, listApps,
launch and close as the JSON script says, with delays, and logs every frame it
gets as one line "FRAME <text>". With --ssdp-uuid, once it listens, it also
announces the webOS second-screen type and answers searches for it through
libgssdp (python3-gi, inside a test namespace only) and serves its description
over HTTP (on --ssdp-http-port, else a free port).

Script keys (all optional):
  version       hello's deviceOSReleaseVersion (a number or a text)
  key           the client key the TV issues after the right PIN ("KEY-1")
  knownKeys     keys the TV accepts at register (a list)
  pin           the PIN shown on screen ("1234")
  apps          app ids listed (a list)
  appAfter      [app id, n]: listed from the n-th app list on
  silentAppList no answer to listApps
  launch        the payload answered to a receiver-app launch
  refuseClose   close answered with an error
  delays        {"<uri or 'register' or 'hello'>": seconds}
  resetAfter    "<uri or 'register'>": once that request has been answered the
                first time, the TV resets the connection (TCP RST)
  closeAfter    "<uri or 'register'>": the same, but the TV closes the connection
                with a close frame (1001, "going away")
"""
import argparse
import asyncio
import http.server
import json
import signal
import socket
import ssl
import struct
import sys
import threading

import websockets

ST = "urn:lge-com:service:webos-second-screen:1"
KEEP = []
BYEBYE = []  # run on SIGTERM: the TV says goodbye before it goes


def log(line):
    print(line, flush=True)


class TV:
    def __init__(self, script):
        self.script = script
        self.list_calls = 0
        self.connections = 0
        self.reset_done = False
        self.close_done = False

    @staticmethod
    async def send(ws, obj):
        await ws.send(json.dumps(obj))
        return obj["type"]

    async def delay(self, key):
        seconds = self.script.get("delays", {}).get(key, 0)
        if seconds:
            await asyncio.sleep(seconds)

    def apps(self):
        apps = list(self.script.get("apps", []))
        after = self.script.get("appAfter")
        if after and self.list_calls >= after[1]:
            apps.append(after[0])
        return [{"id": a, "title": a} for a in apps]

    async def handler(self, ws, path=None):
        self.connections += 1
        log("CONNECT %d" % self.connections)
        try:
            async for text in ws:
                log("FRAME " + text)
                await self.answer(ws, json.loads(text))
        except websockets.ConnectionClosed:
            pass
        self.connections -= 1
        log("GONE %d" % self.connections)

    async def answer(self, ws, msg):
        sent = await self.reply(ws, msg)
        if sent:
            log("ANSWER %s %s" % (msg.get("id"), sent))
        what = msg.get("uri") or msg.get("type")
        if sent and not self.reset_done and what == self.script.get("resetAfter"):
            self.reset_done = True
            # The answer leaves first; then the connection goes with a reset.
            await asyncio.sleep(0.3)
            raw = ws.transport.get_extra_info("socket")
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            ws.transport.abort()
            log("RESET")
        if sent and not self.close_done and what == self.script.get("closeAfter"):
            self.close_done = True
            await asyncio.sleep(0.3)
            log("CLOSING")
            await ws.close(code=1001, reason="going away")

    async def reply(self, ws, msg):
        """Answers one request; the type of what was sent, or None."""
        kind, mid, uri = msg.get("type"), msg.get("id"), msg.get("uri", "")
        payload = msg.get("payload") or {}
        s = self.script
        if kind == "hello":
            await self.delay("hello")
            return await self.send(ws, ({"id": mid, "type": "hello", "payload": {
                "deviceOSReleaseVersion": s.get("version", "4.10.0"), "protocolVersion": 1}}))
        elif kind == "register":
            await self.delay("register")
            key = payload.get("client-key")
            if key is None:
                return await self.send(ws, ({"id": mid, "type": "response",
                                          "payload": {"pairingType": "PIN", "returnValue": True}}))
            elif key in s.get("knownKeys", []):
                return await self.send(ws, ({"id": mid, "type": "registered",
                                          "payload": {"client-key": key}}))
            else:
                return await self.send(ws, ({"id": mid, "type": "error",
                                          "error": "403 the key is not known", "payload": {}}))
        elif uri == "ssap://pairing/setPin":
            await self.delay(uri)
            if payload.get("pin") == s.get("pin", "1234"):
                s.setdefault("knownKeys", []).append(s.get("key", "KEY-1"))
                return await self.send(ws, ({"id": mid, "type": "registered",
                                          "payload": {"client-key": s.get("key", "KEY-1")}}))
            else:
                return await self.send(ws, ({"id": mid, "type": "error", "error": "500 bad pin",
                                          "payload": {"errorText": "Invalid pin code"}}))
        elif uri == "ssap://com.webos.applicationManager/listApps":
            self.list_calls += 1
            await self.delay(uri)
            if not s.get("silentAppList"):
                return await self.send(ws, ({"id": mid, "type": "response",
                                          "payload": {"returnValue": True, "apps": self.apps()}}))
        elif uri == "ssap://system.launcher/launch":
            await self.delay(uri)
            if payload.get("id") == "com.webos.app.discovery":
                answer = {"returnValue": True, "id": "com.webos.app.discovery"}
            else:
                answer = s.get("launch", {"returnValue": True, "sessionId": "session-1"})
            return await self.send(ws, ({"id": mid, "type": "response", "payload": answer}))
        elif uri == "ssap://system.launcher/close":
            await self.delay(uri)
            if s.get("refuseClose"):
                return await self.send(ws, ({"id": mid, "type": "error", "error": "404 not running",
                                          "payload": {}}))
            else:
                return await self.send(ws, ({"id": mid, "type": "response",
                                          "payload": {"returnValue": True}}))


DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>
    <friendlyName>Scripted webOS TV</friendlyName>
    <manufacturer>LG Electronics</manufacturer>
    <modelName>OLED55C1</modelName>
    <modelNumber>55C1</modelNumber>
    <modelDescription>webOS second screen</modelDescription>
    <UDN>uuid:%(uuid)s</UDN>
    <serviceList><service><serviceType>%(st)s</serviceType><serviceId>urn:lge-com:serviceId:webos-second-screen-3000-3001</serviceId></service></serviceList>
  </device>
</root>
"""


def serve_ssdp(address, iface, uuid, http_port=0):
    """Announces and answers the webOS type through libgssdp; serves the description."""
    import gi
    gi.require_version("GSSDP", "1.6")
    from gi.repository import Gio, GLib, GSSDP

    desc = (DESCRIPTION % {"uuid": uuid, "st": ST}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            log("GET " + self.path)
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(desc)))
            self.end_headers()
            self.wfile.write(desc)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    httpd = http.server.ThreadingHTTPServer((address, http_port), Handler)
    http_port = httpd.server_address[1]
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    client = GSSDP.Client.new_full(iface, Gio.InetAddress.new_from_string(address), 0,
                                   GSSDP.UDAVersion.VERSION_1_0)
    group = GSSDP.ResourceGroup.new(client)
    group.add_resource_simple(ST, "uuid:%s::%s" % (uuid, ST),
                              "http://%s:%d/description.xml" % (address, http_port))
    group.set_available(True)
    KEEP.extend([client, group])  # the group does not keep its client alive
    BYEBYE.append(lambda: GLib.idle_add(group.set_available, False))
    threading.Thread(target=GLib.MainLoop().run, daemon=True).start()
    log("SSDP %s on %s, HTTP %d" % (uuid, iface, http_port))


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", default="{}")
    parser.add_argument("--ssdp-uuid", default="")
    parser.add_argument("--ssdp-iface", default="lo")
    parser.add_argument("--ssdp-http-port", type=int, default=0,
                        help="the description's port (0: a free one)")
    args = parser.parse_args()
    tv = TV(json.loads(args.script))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    done = asyncio.get_running_loop().create_future()

    def terminate():
        for byebye in BYEBYE:
            byebye()
        asyncio.get_running_loop().call_later(0.5 if BYEBYE else 0, done.set_result, None)

    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, terminate)
    async with websockets.serve(tv.handler, args.address, args.port, ssl=ctx,
                                ping_interval=None) as server:
        log("PORT %d" % server.sockets[0].getsockname()[1])
        # Announced only once it listens: a finder that connects on the
        # announcement finds the TV ready.
        if args.ssdp_uuid:
            serve_ssdp(args.address, args.ssdp_iface, args.ssdp_uuid, args.ssdp_http_port)
        await done


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--print-description":
        # The description as the TV serves it, for a test's copy of the TV.
        sys.stdout.write(DESCRIPTION % {"uuid": sys.argv[2], "st": ST})
        sys.exit(0)
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
