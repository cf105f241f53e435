#!/usr/bin/env python3
"""A stand-in for the helper's control API, for the exchange corners a real helper never
shows (non-JSON or oversized replies, error statuses). Writes state.json into
VKCH_CONFIG_DIR so the native host finds it, answers /api/ping (proving itself by the HMAC
under the token of a fixed label, its port and the nonce) and /api/page-code, records every
other request in requests.jsonl and answers it from replies.json ({path: [status, body
text]}). Connections are kept alive: a caller sends its call on the connection it proved."""
import hashlib
import hmac
import http.server
import json
import os
import sys

cfg = os.environ["VKCH_CONFIG_DIR"]
token = "t" * 64


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def serve(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else None
        if self.path == "/api/ping":
            nonce = self.headers.get("X-VK-Nonce")
            if nonce:
                message = "vkch control ping proof\n%d\n%s\n" % (srv.server_port, nonce)
                proof = hmac.new(token.encode(), message.encode(), hashlib.sha256).hexdigest()
                return self.answer(200, '{"ok": true, "version": "1.0.1"}', {"X-VK-Proof": proof})
            if self.headers.get("X-VK-Token") == token:
                return self.answer(200, '{"ok": true, "version": "1.0.1"}')
        if self.path == "/api/page-code" and self.headers.get("X-VK-Token") == token:
            return self.answer(200, '{"ok": true, "code": "onetimecode"}')
        with open(os.path.join(cfg, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body,
                                "token": self.headers.get("X-VK-Token"),
                                "contentType": self.headers.get("Content-Type")}) + "\n")
        try:
            with open(os.path.join(cfg, "replies.json")) as f:
                replies = json.load(f)
        except OSError:
            replies = {}
        status, text = replies.get(self.path, [200, '{"ok": true, "fake": true}'])
        self.answer(status, text)

    def answer(self, status, text, headers=None):
        data = text.encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = serve


srv = http.server.HTTPServer(("127.0.0.1", 0), Handler)
state = {"version": "1.0.1", "pid": os.getpid(), "proxyPort": 1, "controlPort": srv.server_port,
         "token": token, "uiKey": "u" * 32, "startedAt": 0}
with open(os.path.join(cfg, "state.json.tmp"), "w") as f:
    json.dump(state, f)
os.rename(os.path.join(cfg, "state.json.tmp"), os.path.join(cfg, "state.json"))
print(srv.server_port, flush=True)
srv.serve_forever()
