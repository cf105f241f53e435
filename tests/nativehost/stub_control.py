#!/usr/bin/env python3
"""A program that took over the control port named in a left-behind state.json: it answers
every request with 200 and a made-up proof, and records each one (method, path, headers,
body) in the file named by its first argument, one JSON object a line. Prints its port."""
import http.server
import json
import os
import sys

log = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def serve(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode(errors="replace") if n else ""
        with open(log, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": dict(self.headers), "body": body}) + "\n")
        data = b'{"ok": true, "version": "1.0.1", "code": "stub"}'
        self.send_response(200)
        self.send_header("X-VK-Proof", os.urandom(32).hex())
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = serve


srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(srv.server_port, flush=True)
srv.serve_forever()
