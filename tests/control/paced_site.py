#!/usr/bin/env python3
"""A loopback site whose answers trickle out at a set pace, as a download from a far server
does: GET /<anything>?rate=<bytes a second>&seconds=<how long> sends that many bytes in
twenty pieces a second (a rate that ends in "~" swings between a third and the whole of it,
once every few seconds). Prints its port on the first line of standard output."""
import math
import socketserver
import sys
import time
import urllib.parse


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1")
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        parts = line.split(" ")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(parts[1] if len(parts) > 1 else "/").query)
        rate_text = query.get("rate", ["1000000"])[0]
        swing = rate_text.endswith("~")
        rate = int(rate_text.rstrip("~"))
        seconds = float(query.get("seconds", ["10"])[0])
        total = int(rate * seconds)
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n" % total)
        start = time.monotonic()
        sent = 0
        tick = 0
        piece = b"\x5a" * 65536
        while sent < total:
            tick += 1
            at = tick / 20
            now = rate / 20
            if swing:
                now *= (2 + math.sin(at * 1.3)) / 3
            n = min(int(now), total - sent)
            try:
                while n > 0:
                    k = min(n, len(piece))
                    self.wfile.write(piece[:k])
                    n -= k
                    sent += k
                self.wfile.flush()
            except OSError:
                return
            delay = start + at - time.monotonic()
            if delay > 0:
                time.sleep(delay)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    with Server(("127.0.0.1", 0), Handler) as server:
        print(server.server_address[1], flush=True)
        server.serve_forever()
