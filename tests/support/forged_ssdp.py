#!/usr/bin/env python3
"""SSDP datagrams whose source address is forged, for the discovery attack tests.

Runs inside a test's network namespace (never in the machine's own). Each line
of MESSAGES is "SOURCE UUID [LOCATION]": an ssdp:alive of the root device UUID
(or of the --type given, such as the webOS second-screen service) at
LOCATION with the --max-age given (1800 s by default), or its ssdp:byebye
without one, sent to 239.255.255.250:1900 from
SOURCE port 1900. The datagrams are written as raw IPv4/UDP frames on
INTERFACE (an AF_PACKET socket), so SOURCE is any address at all: one the
namespace does not hold, one beyond a router, or another host's. "{n}" in a
location or UUID becomes a count, so that each datagram names a new location
or a new UUID.

A SOURCE written "FIRST+COUNT" (10.99.0.1+16000) is COUNT addresses from
FIRST on: each datagram of that line comes from the next, cycling. "{source}"
in its UUID or LOCATION becomes the datagram's source address, so that each
address announces a device of its own. "{port}" in a location becomes a port
of PORTS ("FIRST-LAST", 50000-59999 by default), the next at each datagram of
that line, cycling: a new port each time, outside the ranges the tests' peers
listen on.

The messages are sent in turn, RATE datagrams a second in all, until COUNT
were sent (0: no bound) or SECONDS have passed; then it exits. With --twice
each datagram goes out twice back to back, byte for byte (both copies count
in RATE and COUNT). How many were
sent is written to STATS as JSON (replaced atomically, a few times a second,
and once more at the end).
"""

import argparse
import json
import os
import socket
import struct
import sys
import time

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
# The Ethernet address of the SSDP group.
GROUP_MAC = bytes.fromhex("01005e7ffffa")
ETH_P_IP = 0x0800


def checksum(header):
    total = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(source, payload, ident):
    """An IPv4 packet (TTL 4) holding one UDP datagram to the SSDP group."""
    udp = struct.pack("!HHHH", SSDP_PORT, SSDP_PORT, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident & 0xFFFF, 0, 4,
                         socket.IPPROTO_UDP, 0, socket.inet_aton(source),
                         socket.inet_aton(SSDP_GROUP))
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + udp


def message(uuid, location, n, source="", port=0, nt="upnp:rootdevice", max_age=1800):
    uuid = uuid.replace("{source}", source).replace("{n}", str(n))
    if location:
        location = (location.replace("{n}", str(n)).replace("{source}", source)
                    .replace("{port}", str(port)))
        return ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                "CACHE-CONTROL: max-age=%d\r\nLOCATION: %s\r\nNT: %s\r\n"
                "NTS: ssdp:alive\r\nSERVER: Linux/6 UPnP/1.0 Forged/1\r\n"
                "USN: uuid:%s::%s\r\n\r\n"
                % (max_age, location, nt, uuid, nt)).encode()
    return ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: %s\r\n"
            "NTS: ssdp:byebye\r\nUSN: uuid:%s::%s\r\n\r\n" % (nt, uuid, nt)).encode()


def sources(field):
    """The first address and how many a SOURCE field names."""
    first, _, count = field.partition("+")
    return struct.unpack("!I", socket.inet_aton(first))[0], int(count) if count else 1


def write_stats(path, sent):
    with open(path + ".tmp", "w") as f:
        json.dump({"sent": sent}, f)
    os.replace(path + ".tmp", path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--messages", required=True, help="a file of 'SOURCE UUID [LOCATION]' lines")
    p.add_argument("--interface", required=True)
    p.add_argument("--rate", type=float, required=True, help="datagrams a second in all")
    p.add_argument("--seconds", type=float, required=True, help="it stops after this long")
    p.add_argument("--count", type=int, default=0, help="it stops after this many (0: no bound)")
    p.add_argument("--stats", required=True)
    p.add_argument("--type", default="upnp:rootdevice",
                   help="the NT (and the USN's suffix) each datagram carries")
    p.add_argument("--ports", default="50000-59999",
                   help="FIRST-LAST: the ports {port} in a location cycles through")
    p.add_argument("--twice", action="store_true",
                   help="each datagram sent twice back to back")
    p.add_argument("--max-age", type=int, default=1800,
                   help="the CACHE-CONTROL max-age (seconds) of each ssdp:alive")
    args = p.parse_args()

    messages = []
    with open(args.messages) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2:
                first, count = sources(fields[0])
                messages.append((first, count, fields[1], fields[2] if len(fields) > 2 else ""))
    first_port, _, last_port = args.ports.partition("-")
    first_port = int(first_port)
    ports = int(last_port or first_port) - first_port + 1
    if not messages or args.rate <= 0 or ports <= 0 or any(m[1] <= 0 for m in messages):
        print("nothing to send", file=sys.stderr)
        return 2

    sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    sock.bind((args.interface, ETH_P_IP))
    address = (args.interface, ETH_P_IP, 0, 0, GROUP_MAC)

    sent = 0
    write_stats(args.stats, sent)
    print("sending", len(messages), "messages at", args.rate, "a second", flush=True)
    start = time.monotonic()
    last_stats = start
    tick = 0.01
    while True:
        now = time.monotonic()
        if now - start >= args.seconds or (args.count and sent >= args.count):
            break
        due = int((now - start) * args.rate) + 1
        if args.count:
            due = min(due, args.count)
        copies = 2 if args.twice else 1
        while sent < due:
            unit = sent // copies
            first, count, uuid, location = messages[unit % len(messages)]
            # This line's datagrams so far.
            turn = unit // len(messages)
            source = socket.inet_ntoa(struct.pack("!I", first + turn % count))
            port = first_port + turn % ports
            packet = frame(source, message(uuid, location, unit, source, port, args.type, args.max_age), unit)
            for _ in range(copies):
                try:
                    sock.sendto(packet, address)
                except OSError:
                    pass
                sent += 1
        if now - last_stats >= 0.2:
            write_stats(args.stats, sent)
            last_stats = now
        time.sleep(max(0.0, min(tick, start + due / args.rate - time.monotonic())))
    write_stats(args.stats, sent)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
