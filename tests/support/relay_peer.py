#!/usr/bin/python3
"""A scripted relay service for the relay client's tests (python3-websockets).

Serves secure WebSocket on 127.0.0.1 (plain with --plain), prints "PORT <n>",
then logs one line per event: "OPEN", "CLOSE", "MSG <text>" for every message
except stream pieces, which it logs as "PIECE <peer> <seq> <contenttype>
<bytes> <arrival>" (arrival: CLOCK_MONOTONIC seconds, as the tests' steady
clock reads it) and, with --out, reassembles by sequence number into
<out>/<peer>.bin.
It checks the pieces as the uploader cuts them: every "videofragment" holds
10,000 bytes, every "lastvideofragment" 1 to 10,000 and ends a buffer, which is
one "KSTR" frame (CMAF) or whole transport-stream packets; each fault is logged
as "BADPIECE <peer> <seq> <why>".

--script is JSON: {"onOpen": [messages], "on": {"<key>": [messages]}} where a
key is "<contenttype>:<peer>", "<contenttype>" or "<action>"; the first key
that names a received message gives the messages answered. With
"stopReadingOn": "<key>" (a key as above) the relay, once a message it names
has come, reads nothing more on that connection and keeps it open (a relay
that stopped taking what it is sent), logging "STOPPED READING"; once per run,
so a later connection is read again. Lines appended to --commands are sent to
every client as they are (held while none is connected).

--make-certs DIR writes a test CA and certificates: localhost.pem (for
"localhost"), wrongname.pem (for "tv.invalid"), expired.pem (localhost,
expired) and rogue.pem (localhost, signed by another CA), each with its .key.
"""
import argparse
import asyncio
import base64
import datetime
import json
import os
import signal
import ssl
import sys
import time

import websockets


def log(line):
    print(line, flush=True)


def make_certs(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.utcnow()

    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def write(stem, cert, key):
        with open(os.path.join(folder, stem + ".pem"), "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(os.path.join(folder, stem + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))

    def ca(cn):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .sign(key, hashes.SHA256()))
        return cert, key

    def leaf(ca_cert, ca_key, dns, start, end):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(dns)).issuer_name(ca_cert.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(dns)]), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .sign(ca_key, hashes.SHA256()))
        return cert, key

    ca_cert, ca_key = ca("Kestrovia Relay Test CA")
    write("ca", ca_cert, ca_key)
    day = datetime.timedelta(days=1)
    write("localhost", *leaf(ca_cert, ca_key, "localhost", now - day, now + 2 * day))
    write("wrongname", *leaf(ca_cert, ca_key, "tv.invalid", now - day, now + 2 * day))
    write("expired", *leaf(ca_cert, ca_key, "localhost", now - 3 * day, now - day))
    rogue_cert, rogue_key = ca("Kestrovia Rogue CA")
    write("rogue", *leaf(rogue_cert, rogue_key, "localhost", now - day, now + 2 * day))


class Relay:
    def __init__(self, script, out):
        self.script = script
        self.out = out
        self.clients = set()
        self.pending = []
        self.pieces = {}    # peer -> {seq: bytes}
        self.next_seq = {}  # peer -> next sequence number to write
        self.runs = {}      # peer -> (last sequence number, bytes of the buffer so far)
        self.stopped = False
        self.unread = []    # connections no longer read

    @staticmethod
    def keys(message):
        ctype = message.get("contenttype")
        return [k for k in ([ctype + ":" + str(message.get("peer"))] if ctype else []) +
                [ctype, message.get("action")] if k]

    def answers(self, message):
        rules = self.script.get("on", {})
        for key in self.keys(message):
            if key in rules:
                return rules[key]
        return []

    def stops_reading(self, message):
        key = self.script.get("stopReadingOn")
        if self.stopped or key not in self.keys(message):
            return False
        self.stopped = True
        return True

    def piece(self, message):
        peer = str(message.get("peer"))
        seq = message.get("sequencenumber")
        data = base64.b64decode(message.get("content", ""), validate=True)
        log("PIECE %s %s %s %d %.6f" % (peer, seq, message.get("contenttype"), len(data),
                                        time.monotonic()))
        self.check_piece(peer, seq, message.get("contenttype"), data)
        if not self.out:
            return
        waiting = self.pieces.setdefault(peer, {})
        waiting[seq] = data
        nxt = self.next_seq.setdefault(peer, 1)
        with open(os.path.join(self.out, peer + ".bin"), "ab") as f:
            while nxt in waiting:
                f.write(waiting.pop(nxt))
                nxt += 1
        self.next_seq[peer] = nxt

    def check_piece(self, peer, seq, ctype, data):
        last_seq, run = self.runs.get(peer, (None, b""))
        if seq == 1:  # a fresh uploader
            last_seq, run = None, b""
        problems = []
        if last_seq is not None and seq != last_seq + 1:
            problems.append("follows %s" % last_seq)
        run += data
        if ctype == "videofragment":
            if len(data) != 10000:
                problems.append("middle piece of %d bytes" % len(data))
        elif not 1 <= len(data) <= 10000:
            problems.append("last piece of %d bytes" % len(data))
        elif run[:4] == b"KSTR":
            framed = 40 + int.from_bytes(run[4:8], "little") if len(run) >= 8 else -1
            if framed != len(run):
                problems.append("buffer of %d bytes around a %d-byte frame" % (len(run), framed))
        elif len(run) % 188 or any(run[i] != 0x47 for i in range(0, len(run), 188)):
            problems.append("buffer of %d bytes is not whole packets" % len(run))
        for why in problems:
            log("BADPIECE %s %s %s" % (peer, seq, why))
        self.runs[peer] = (seq, b"" if ctype == "lastvideofragment" else run)

    async def serve(self, ws, path=None):
        self.clients.add(ws)
        log("OPEN")
        try:
            for m in self.script.get("onOpen", []):
                await ws.send(json.dumps(m, separators=(",", ":")))
            async for text in ws:
                try:
                    message = json.loads(text)
                except ValueError:
                    log("MSG " + str(text))
                    continue
                if message.get("contenttype") in ("videofragment", "lastvideofragment"):
                    self.piece(message)
                else:
                    log("MSG " + text)
                    for m in self.answers(message):
                        await ws.send(json.dumps(m, separators=(",", ":")))
                if self.stops_reading(message):
                    # Nothing more is read from the socket: the client's
                    # writes fill the TCP buffers and then wait.
                    ws.transport.pause_reading()
                    self.unread.append(ws)
                    # Its pings would go unanswered: no closing for that either.
                    keepalive = getattr(ws, "keepalive_ping_task", None)
                    if keepalive:
                        keepalive.cancel()
                    log("STOPPED READING")
                    await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass
        finally:
            self.clients.discard(ws)
            log("CLOSE")

    async def tail(self, path):
        try:
            await self.tail_loop(path)
        except Exception as e:  # shown in the log, never silent
            log("TAIL ERROR %r" % (e,))

    async def tail_loop(self, path):
        offset = 0
        while True:
            await asyncio.sleep(0.02)
            try:
                with open(path, "r") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                continue
            if not chunk.endswith("\n"):
                chunk = chunk[:chunk.rfind("\n") + 1]
            offset += len(chunk.encode())
            self.pending += [line for line in chunk.splitlines() if line.strip()]
            # Held until a client is there, so a test may script before it connects.
            while self.pending and self.clients:
                line = self.pending.pop(0)
                for ws in list(self.clients):
                    await ws.send(line)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--make-certs")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--script", default="{}")
    p.add_argument("--commands")
    p.add_argument("--out")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    if a.make_certs:
        make_certs(a.make_certs)
        return
    relay = Relay(json.loads(a.script), a.out)
    if a.out:
        os.makedirs(a.out, exist_ok=True)
    context = None
    if not a.plain:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)
    stop = asyncio.get_running_loop().create_future()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set_result, None)
    async with websockets.serve(relay.serve, "127.0.0.1", a.port, ssl=context,
                                max_size=2 ** 20) as server:
        log("PORT %d" % server.sockets[0].getsockname()[1])
        if a.commands:
            asyncio.ensure_future(relay.tail(a.commands))
        await stop
        # An unread connection would wait for a closing handshake it cannot read.
        for ws in relay.unread:
            ws.transport.abort()


if __name__ == "__main__":
    asyncio.run(main())
