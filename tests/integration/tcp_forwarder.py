#!/usr/bin/env python3
"""A TCP path to a server on loopback that a test can cut.

Listens on a free port of 127.0.0.1, prints "port N" once listening, and
relays every connection to --to HOST:PORT, byte for byte, both ways, until
either side closes. At most --max-connections relayed at once (more are
closed at once). Ends by itself after --lifetime seconds.
"""
import argparse
import os
import socket
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--to", required=True, help="HOST:PORT")
parser.add_argument("--lifetime", type=float, default=600)
parser.add_argument("--max-connections", type=int, default=64)
args = parser.parse_args()
host, _, port = args.to.rpartition(":")
target = (host, int(port))
slots = threading.BoundedSemaphore(args.max_connections)


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    # One direction ended: the other side hears it, and so does the other
    # pump, which ends the pair.
    for s in (sink, source):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def relay(client):
    try:
        upstream = socket.create_connection(target, timeout=10)
        upstream.settimeout(None)
    except OSError:
        client.close()
        slots.release()
        return
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    client.close()
    upstream.close()
    slots.release()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
threading.Timer(args.lifetime, lambda: os._exit(0)).start()
print("port", listener.getsockname()[1], flush=True)
while True:
    client, _ = listener.accept()
    if not slots.acquire(blocking=False):
        client.close()
        continue
    threading.Thread(target=relay, args=(client,), daemon=True).start()
