#!/usr/bin/env python3
"""A site for proxy tests that misbehaves on purpose. Prints its port on the first line of
standard output, then one JSON line per request it reads: {"line": ..., "headers": [...]}.
The path chooses the answer:

  /endless-extension  a chunked answer whose first size line never ends (";x=" and more)
  /endless-zeros      a chunked answer whose size is a run of zeros that never ends
  /endless-trailers   a chunked answer whose trailers never end
  /refuse-upgrade     400 with a short body, the connection kept
  anything else       200 with the body "ok", the connection kept

An endless answer goes on until the connection breaks (or 64 MiB have gone), then the line
{"sent": n} tells how many bytes of it went out."""
import json
import socketserver
import sys

from http_head import read_request

PIECE = 64 * 1024
ENOUGH = 64 << 20

ENDLESS = {
    "/endless-extension": (b"1;x=", b"v" * PIECE),
    "/endless-zeros": (b"", b"0" * PIECE),
    "/endless-trailers": (b"0\r\n", b"X-Trailer: t\r\n" * (PIECE // 14)),
}


def say(obj):
    print(json.dumps(obj), flush=True)


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            head = read_request(self.rfile)
            if head is None:
                return
            line, headers, lower = head
            say({"line": line, "headers": headers})
            n = int(lower.get("content-length", "0") or 0)
            if n:
                self.rfile.read(n)
            path = line.split(" ")[1] if " " in line else "/"
            if path in ENDLESS:
                self.endless(*ENDLESS[path])
                return
            if path == "/refuse-upgrade":
                self.wfile.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nno!")
            else:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            self.wfile.flush()

    def endless(self, start, piece):
        sent = 0
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + start)
            self.wfile.flush()
            while sent < ENOUGH:
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
        except OSError:
            pass
        say({"sent": sent})


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
