#!/usr/bin/env python3
"""UPnP devices of one machine with many addresses, for the discovery attack tests.

Runs inside a test's network namespace (never in the machine's own). One HTTP
server on 0.0.0.0:PORT answers by the address it was reached at: each address
lists DEVICES root devices "<prefix>-<address index>-<device>" (with UUID, one
device of that UUID: a copy of another machine's TV), whose description is at
/<uuid>.xml (any query string) and whose SERVICES service descriptions are at
/<uuid>/s<i>.xml. Each address sends the devices'
ssdp:alive to the SSDP group every ANNOUNCE seconds and, with CLAIM, an
ssdp:alive at a new location (a new query string) every CLAIM ms.

What was asked is written as JSON to STATS (replaced atomically, a few times a
second): description fetches by uuid, service description fetches in all.
"""

import argparse
import asyncio
import itertools
import json
import os
import socket
import sys
import time

SSDP_GROUP = ("239.255.255.250", 1900)
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"


def scpd(variables):
    table = "".join(
        "<stateVariable><name>V%d</name><dataType>i1</dataType></stateVariable>" % i
        for i in range(variables))
    return ('<?xml version="1.0"?>\n<scpd xmlns="urn:schemas-upnp-org:service-1-0">'
            "<actionList><action><name>Stop</name></action></actionList><serviceStateTable>"
            + table + "</serviceStateTable></scpd>").encode()


def description(uuid, name, services, pad):
    service_list = "".join(
        "<service><serviceType>urn:schemas-upnp-org:service:S%d:1</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:S%d</serviceId><SCPDURL>/%s/s%d.xml</SCPDURL>"
        "<controlURL>/control/%s/s%d</controlURL><eventSubURL>/event/%s/s%d</eventSubURL>"
        "</service>" % (i, i, uuid, i, uuid, i, uuid, i) for i in range(services))
    padding = "<!--" + "p" * max(0, pad) + "-->" if pad > 0 else ""
    return ('<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
            "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
            "<deviceType>%s</deviceType><friendlyName>%s</friendlyName>"
            "<manufacturer>Kestrovia Tests</manufacturer><modelName>Hostile</modelName>"
            "<UDN>uuid:%s</UDN><serviceList>%s</serviceList></device>%s</root>"
            % (RENDERER, name, uuid, service_list, padding)).encode()


class Devices:
    def __init__(self, args):
        self.args = args
        self.addresses = [a for a in args.addresses.split(",") if a]
        self.uuids = {}  # address -> [uuid]
        self.bodies = {}  # uuid -> description bytes
        for n, address in enumerate(self.addresses):
            self.uuids[address] = []
            for d in range(args.devices):
                uuid = args.uuid or "%s-%d-%d" % (args.prefix, n, d)
                self.uuids[address].append(uuid)
                self.bodies[uuid] = description(uuid, args.name or uuid, args.services, args.pad)
        self.scpd = scpd(args.variables)
        self.fetches = {}  # uuid -> description fetches
        self.scpds = 0
        self.notifies = 0

    def owner(self, uuid, address):
        return uuid in self.bodies and uuid in self.uuids.get(address, ())


async def answer(devices, reader, writer):
    args = devices.args
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
            ConnectionError):
        writer.close()
        return
    local = writer.get_extra_info("sockname")[0]
    try:
        target = head.split(b" ", 2)[1].decode("latin-1")
    except IndexError:
        target = ""
    path = target.split("?", 1)[0]
    body = None
    trickle = 0.0
    if path.endswith(".xml") and path.count("/") == 1:
        uuid = path[1:-4]
        if devices.owner(uuid, local):
            count = devices.fetches.get(uuid, 0) + 1
            devices.fetches[uuid] = count
            body = devices.bodies[uuid]
            trickle = args.trickle if count == 1 else args.trickle_later
    elif path.count("/") == 2 and path.endswith(".xml"):
        uuid = path.split("/")[1]
        if devices.owner(uuid, local):
            devices.scpds += 1
            body = devices.scpd
    try:
        if body is None:
            writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        else:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(body))
            if trickle > 0:
                pieces = 20
                step = (len(body) + pieces - 1) // pieces
                for at in range(0, len(body), step):
                    await asyncio.sleep(trickle / pieces)
                    writer.write(body[at:at + step])
                    await writer.drain()
            else:
                writer.write(body)
        await writer.drain()
    except (ConnectionError, OSError):
        pass
    writer.close()


def alive(uuid, location):
    return ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
            "LOCATION: %s\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nSERVER: Linux/6 UPnP/1.0 "
            "Hostile/1\r\nUSN: uuid:%s::upnp:rootdevice\r\n\r\n" % (location, uuid)).encode()


def senders(devices):
    out = {}
    for address in devices.addresses:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        s.setblocking(False)
        out[address] = s
    return out


def send(devices, sock, datagram):
    try:
        sock.sendto(datagram, SSDP_GROUP)
        devices.notifies += 1
    except (BlockingIOError, OSError):
        pass


async def announce(devices, socks):
    """Each device once every ANNOUNCE seconds, spread evenly over that time."""
    args = devices.args
    every = [(address, uuid) for address, uuids in devices.uuids.items() for uuid in uuids]
    slots = max(1, int(round(args.announce / 0.01)))
    start = time.monotonic()
    while True:
        for k in range(slots):
            for address, uuid in every[k * len(every) // slots:(k + 1) * len(every) // slots]:
                location = "http://%s:%d/%s.xml" % (address, args.port, uuid)
                send(devices, socks[address], alive(uuid, location))
            await asyncio.sleep(max(0.0, start + (k + 1) * args.announce / slots - time.monotonic()))
        start += args.announce


async def claim(devices, socks):
    args = devices.args
    counter = itertools.count()
    while True:
        started = time.monotonic()
        n = next(counter)
        for address, uuids in devices.uuids.items():
            for uuid in uuids:
                location = "http://%s:%d/%s.xml?n=%d" % (address, args.port, uuid, n)
                send(devices, socks[address], alive(uuid, location))
        await asyncio.sleep(max(0.0, args.claim / 1000 - (time.monotonic() - started)))


async def stats(devices):
    path = devices.args.stats
    while True:
        data = {"descriptions": devices.fetches, "scpds": devices.scpds,
                "notifies": devices.notifies}
        with open(path + ".tmp", "w") as f:
            json.dump(data, f)
        os.replace(path + ".tmp", path)
        await asyncio.sleep(0.2)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--addresses", required=True, help="comma-separated addresses to speak from")
    p.add_argument("--port", type=int, default=8200)
    p.add_argument("--prefix", default="hostile")
    p.add_argument("--uuid", default="",
                   help="every device is this UUID (a copy of another machine's), not the prefix's")
    p.add_argument("--name", default="", help="the devices' friendly name (their uuid if empty)")
    p.add_argument("--devices", type=int, default=1, help="root devices per address")
    p.add_argument("--services", type=int, default=3)
    p.add_argument("--variables", type=int, default=1, help="state variables per service")
    p.add_argument("--pad", type=int, default=0, help="a comment of this many bytes per description")
    p.add_argument("--trickle", type=float, default=0, help="seconds a first description takes")
    p.add_argument("--trickle-later", type=float, default=-1,
                   help="seconds each later fetch takes (default: as the first)")
    p.add_argument("--announce", type=float, default=1.0, help="seconds between announcements")
    p.add_argument("--claim", type=float, default=0, help="ms between claims at new locations")
    p.add_argument("--stats", required=True)
    args = p.parse_args()
    if args.trickle_later < 0:
        args.trickle_later = args.trickle
    devices = Devices(args)
    server = await asyncio.start_server(lambda r, w: answer(devices, r, w), "0.0.0.0", args.port,
                                        backlog=1024, reuse_address=True)
    socks = senders(devices)
    tasks = [asyncio.ensure_future(stats(devices)), asyncio.ensure_future(announce(devices, socks))]
    if args.claim > 0:
        tasks.append(asyncio.ensure_future(claim(devices, socks)))
    print("serving", len(devices.bodies), "devices", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
