#!/usr/bin/env python3
"""A loopback origin for proxy tests: answers every request with what it received (request
line, headers, the peer's port, so tests can tell connections apart) and turns a WebSocket
upgrade into a raw echo. Prints its port on the first line of standard output."""
import json
import socket
import socketserver
import sys

from http_head import read_request


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            head = read_request(self.rfile)
            if head is None:
                return
            line, headers, lower = head
            n = int(lower.get("content-length", "0") or 0)
            body = self.rfile.read(n) if n else b""
            if lower.get("upgrade", "").lower() == "websocket":
                self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
                self.wfile.flush()
                while True:
                    data = self.connection.recv(65536)
                    if not data:
                        return
                    self.connection.sendall(data)
            reply = json.dumps({
                "line": line,
                "headers": headers,
                "peer": self.client_address[1],
                "bodyLength": len(body),
            }).encode()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(reply) + reply)
            self.wfile.flush()
            if lower.get("connection", "").lower() == "close":
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(("127.0.0.1", 0), Handler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
