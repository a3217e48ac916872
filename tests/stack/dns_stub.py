#!/usr/bin/env python3
"""A small DNS server for tests: answers A questions from a fixed table.

    dns_stub.py ADDRESS PORT SECONDS NAME=IPV4...

Listens on UDP ADDRESS:PORT for at most SECONDS. A question for a NAME of
the table gets its address (type A), a question of another type for such a
name an empty answer, any other name NXDOMAIN. Prints "ready" once it
listens, then one line "QTYPE NAME" per question, flushed at once.
"""

import socket
import struct
import sys
import time


def read_name(packet, offset):
    labels = []
    while True:
        length = packet[offset]
        offset += 1
        if length == 0:
            return ".".join(labels), offset
        labels.append(packet[offset:offset + length].decode("ascii", "replace"))
        offset += length


def answer(packet, table):
    ident, _flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount != 1:
        return None
    name, end = read_name(packet, 12)
    qtype, _qclass = struct.unpack("!HH", packet[end:end + 4])
    question = packet[12:end + 4]
    address = table.get(name.lower().rstrip("."))
    print(qtype, name, flush=True)
    if address is None:
        return struct.pack("!HHHHHH", ident, 0x8183, 1, 0, 0, 0) + question
    if qtype != 1:
        return struct.pack("!HHHHHH", ident, 0x8180, 1, 0, 0, 0) + question
    record = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address)
    return struct.pack("!HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + record


def main():
    address, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    table = dict(entry.lower().split("=", 1) for entry in sys.argv[4:])
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind((address, port))
    print("ready", flush=True)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        server.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            packet, sender = server.recvfrom(512)
        except socket.timeout:
            break
        try:
            reply = answer(packet, table)
        except (IndexError, struct.error):
            reply = None
        if reply:
            server.sendto(reply, sender)


if __name__ == "__main__":
    main()
