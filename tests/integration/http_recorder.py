#!/usr/bin/env python3
"""A stand-in for the web application's server on loopback.

Prints "port N" once listening, then the path of every GET request, one per
line, as it arrives. Answers each with --status (200 by default), or never
answers with --hang. Ends by itself after --lifetime seconds.
"""
import argparse
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--hang", action="store_true")
parser.add_argument("--lifetime", type=float, default=300)
args = parser.parse_args()


class Recorder(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        print(self.path, flush=True)
        if args.hang:
            time.sleep(args.lifetime)
            return
        body = b"done\n"
        self.send_response(args.status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *unused):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
server.daemon_threads = True
threading.Timer(args.lifetime, lambda: os._exit(0)).start()
print("port", server.server_address[1], flush=True)
server.serve_forever()
