#!/usr/bin/env python3
"""An upstream proxy for tests that records every destination it is asked for and refuses it.

    scripted_upstream.py socks5|http [CODE...]

SOCKS5 (any login accepted) answers each request with the next SOCKS5 reply code of the
cycle CODE... (default 5); HTTP answers each CONNECT with the next status of the cycle
(default 403). Prints its port on the first line of standard output, then one JSON line per
request: {"host": ..., "port": ...}."""
import itertools
import json
import socket
import socketserver
import struct
import sys
import threading

kind = sys.argv[1]
codes = itertools.cycle([int(c) for c in sys.argv[2:]] or [5 if kind == "socks5" else 403])
lock = threading.Lock()


def next_code():
    with lock:
        return next(codes)


def record(host, port):
    with lock:
        print(json.dumps({"host": host, "port": port}), flush=True)


def exact(f, n):
    b = f.read(n)
    if len(b) != n:
        raise EOFError
    return b


class Socks(socketserver.StreamRequestHandler):
    def handle(self):
        f = self.rfile
        try:
            _, n = exact(f, 2)
            if 2 in exact(f, n):
                self.request.sendall(b"\x05\x02")
                exact(f, 1)
                exact(f, exact(f, 1)[0])
                exact(f, exact(f, 1)[0])
                self.request.sendall(b"\x01\x00")
            else:
                self.request.sendall(b"\x05\x00")
            _, _, _, atyp = exact(f, 4)
            if atyp == 1:
                host = socket.inet_ntoa(exact(f, 4))
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, exact(f, 16))
            else:
                host = exact(f, exact(f, 1)[0]).decode("latin-1")
            port = struct.unpack(">H", exact(f, 2))[0]
        except (EOFError, OSError):
            return
        record(host, port)
        self.request.sendall(bytes([5, next_code(), 0, 1, 0, 0, 0, 0, 0, 0]))


class Http(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(70000).decode("latin-1")
        while self.rfile.readline(70000) not in (b"\r\n", b"\n", b""):
            pass
        parts = line.split(" ")
        if len(parts) < 2:
            return
        host, _, port = parts[1].rpartition(":")
        record(host, int(port) if port.isdigit() else 0)
        self.wfile.write(b"HTTP/1.1 %d Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                         % next_code())


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


srv = Server(("127.0.0.1", 0), Socks if kind == "socks5" else Http)
print(srv.server_address[1], flush=True)
srv.serve_forever()
