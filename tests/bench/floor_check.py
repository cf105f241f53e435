#!/usr/bin/env python3
"""Checks that floor_proxy.c is a sound yardstick: it carries tunnels through both inbound and
both upstream protocols byte for byte, passes half-closes on, and turns bad input away without
dying. Uses the benchmark harness's benchtool as origin and upstream.

    tests/bench/floor_check.py [--bench-dir ../shared/bench]
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from base64 import b64encode
from pathlib import Path

HERE = Path(__file__).resolve().parent
UP_USER, UP_PASS = "upuser", "uppass-check"
USER, PASS = "floorlocal", "s3cret-local"
FAILS = []


def check(name, cond, detail=""):
    print(f"{'ok  ' if cond else 'FAIL'} {name}" + (f": {detail}" if detail and not cond else ""))
    if not cond:
        FAILS.append(name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            if proc.poll() is not None:
                sys.exit(f"process on port {port} exited")
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def start(cmd, port, env=None):
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, p)
    return p


def recv_all(s):
    """Everything until EOF; a stall ends in a failed check, not a traceback."""
    out = bytearray()
    while True:
        try:
            b = s.recv(65536)
        except socket.timeout:
            return b"<stalled after %d bytes>" % len(out)
        if not b:
            return bytes(out)
        out += b


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            break
        out += b
    return bytes(out)


def http_open(port, target, login=(USER, PASS), extra=b""):
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(10)
    auth = b""
    if login:
        auth = b"Proxy-Authorization: Basic " + b64encode(f"{login[0]}:{login[1]}".encode()) + b"\r\n"
    s.sendall(b"CONNECT " + target.encode() + b" HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n" + extra)
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(1)
        if not b:
            break
        head += b
    return s, head


def socks_open(port, host, tport, login=(USER, PASS)):
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(10)
    s.sendall(b"\x05\x01\x02")
    if recv_exact(s, 2) != b"\x05\x02":
        return s, None
    u, p = login[0].encode(), login[1].encode()
    s.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
    if recv_exact(s, 2) != b"\x01\x00":
        return s, None
    try:
        addr = b"\x01" + socket.inet_aton(host)
    except OSError:
        addr = bytes([3, len(host)]) + host.encode()
    s.sendall(b"\x05\x01\x00" + addr + struct.pack(">H", tport))
    return s, recv_exact(s, 10)


def get(s, path, origin, close=True, shut=False):
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: {origin}\r\n{'Connection: close' if close else ''}\r\n\r\n".encode())
    if shut:
        s.shutdown(socket.SHUT_WR)
    return recv_all(s)


def body_len(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return len(body) if head.startswith(b"HTTP/1.1 200") else -1


def raw(port, data):
    """Sends data, returns what comes back before the proxy closes (None if it stays open)."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(3)
    try:
        s.sendall(data)
        try:
            got = recv_all(s)
            return None if got.startswith(b"<stalled") else got
        except ConnectionResetError:
            return b"<reset>"
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench-dir", default=os.environ.get("BENCH_DIR", str(HERE.parents[2] / "shared" / "bench")),
                    help="the benchmark harness (default: $BENCH_DIR, else ../shared/bench beside the repository)")
    a = ap.parse_args()
    tmp = Path(tempfile.mkdtemp(prefix="floor-check-"))
    procs = []
    try:
        bt = tmp / "benchtool"
        subprocess.run(["cc", "-O2", "-pthread", "-o", bt, Path(a.bench_dir) / "tools" / "benchtool.c"], check=True)
        fp = tmp / "floor_proxy"
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", fp, HERE / "floor_proxy.c"], check=True)
        oport, uport = free_port(), free_port()
        origin = f"127.0.0.1:{oport}"
        procs.append(start([bt, "origin", "--listen", origin], oport))
        procs.append(start([bt, "upstream", "--listen", f"127.0.0.1:{uport}", "--user", UP_USER,
                            "--pass", UP_PASS], uport))

        def floor(kind, up_port=uport, up_pass=UP_PASS):
            port = free_port()
            env = dict(os.environ, FLOOR_UP_USER=UP_USER, FLOOR_UP_PASS=up_pass, FLOOR_USER=USER, FLOOR_PASS=PASS)
            p = start([fp, str(port), kind, "127.0.0.1", str(up_port)], port, env)
            procs.append(p)
            return port, p

        big = 8 << 20
        for kind in ("socks5", "http"):
            port, p = floor(kind)
            s, head = http_open(port, origin)
            check(f"{kind} upstream, CONNECT: 200", head.startswith(b"HTTP/1.1 200 "), head)
            check(f"{kind} upstream, CONNECT: whole body", body_len(get(s, f"/bytes/{big}", origin)) == big)
            s.close()
            s, rep = socks_open(port, "127.0.0.1", oport)
            check(f"{kind} upstream, SOCKS5: success", rep is not None and rep[:2] == b"\x05\x00", rep)
            check(f"{kind} upstream, SOCKS5: whole body", body_len(get(s, f"/bytes/{big}", origin)) == big)
            s.close()
            s, rep = socks_open(port, "localhost", oport)
            check(f"{kind} upstream, SOCKS5 by name", rep is not None and rep[:2] == b"\x05\x00"
                  and body_len(get(s, "/small", origin)) > 0, rep)
            s.close()
            # Bytes that follow the CONNECT head in the same write are tunnel data, not lost.
            req = f"GET /small HTTP/1.1\r\nHost: {origin}\r\nConnection: close\r\n\r\n".encode()
            s, head = http_open(port, origin, extra=req)
            check(f"{kind} upstream, request pipelined behind CONNECT", body_len(recv_all(s)) > 0)
            s.close()
            # The client's FIN reaches the origin while the reply still comes back.
            s, head = http_open(port, origin)
            check(f"{kind} upstream, half-close", body_len(get(s, f"/bytes/{big}", origin, shut=True)) == big)
            s.close()
            # The upstream turning the target away is a refusal, not a tunnel.
            s, head = http_open(port, f"127.0.0.1:{free_port()}")
            check(f"{kind} upstream, dead target: CONNECT not 200", not head.startswith(b"HTTP/1.1 200"), head)
            s.close()
            check(f"{kind} upstream: still running", p.poll() is None)

        port, p = floor("socks5")
        ipv6 = b"\x05\x01\x00\x04" + b"\x00" * 15 + b"\x01\x00\x50"
        cases = [  # name, bytes sent, what comes back before the proxy closes (a prefix, or one of them)
            ("wrong login, CONNECT", b"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic "
             + b64encode(f"{USER}:x".encode()) + b"\r\n\r\n", b"HTTP/1.1 407"),
            ("no login, CONNECT", b"CONNECT a:1 HTTP/1.1\r\n\r\n", b"HTTP/1.1 407"),
            ("login as a prefix, CONNECT", b"CONNECT a:1 HTTP/1.1\r\nProxy-Authorization: Basic "
             + b64encode(f"{USER}:{PASS}".encode())[:-2] + b"\r\n\r\n", b"HTTP/1.1 407"),
            ("GET instead of CONNECT", b"GET http://a/ HTTP/1.1\r\n\r\n", b"HTTP/1.1 405"),
            ("target without port", b"CONNECT a HTTP/1.1\r\n\r\n", b"HTTP/1.1 400"),
            ("port out of range", b"CONNECT a:65536 HTTP/1.1\r\n\r\n", b"HTTP/1.1 400"),
            ("port zero", b"CONNECT a:0 HTTP/1.1\r\n\r\n", b"HTTP/1.1 400"),
            ("port with sign", b"CONNECT a:+80 HTTP/1.1\r\n\r\n", b"HTTP/1.1 400"),
            ("empty target", b"CONNECT  HTTP/1.1\r\n\r\n", b"HTTP/1.1 400"),
            # Closed with the rest unread, so a reset may overtake the reply.
            ("head larger than the buffer", b"CONNECT a:1 HTTP/1.1\r\n" + b"X: " + b"y" * 20000,
             (b"HTTP/1.1 431", b"<reset>")),
            ("binary garbage", bytes(range(1, 256)) * 4, b"HTTP/1.1 400"),
            ("SOCKS4", b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00", b"HTTP/1.1 400"),
            ("SOCKS5 without the login method", b"\x05\x01\x00", b"\x05\xff"),
            ("SOCKS5 zero methods", b"\x05\x00", b"\x05\xff"),
            ("SOCKS5 wrong password", b"\x05\x01\x02\x01" + bytes([len(USER)]) + USER.encode() + b"\x01x",
             b"\x05\x02\x01\x01"),
            ("SOCKS5 login version 2", b"\x05\x01\x02\x02" + bytes([len(USER)]) + USER.encode()
             + bytes([len(PASS)]) + PASS.encode(), b"\x05\x02\x01\x01"),
        ]
        login = b"\x01" + bytes([len(USER)]) + USER.encode() + bytes([len(PASS)]) + PASS.encode()
        cases += [
            ("SOCKS5 BIND", b"\x05\x01\x02" + login + b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50",
             b"\x05\x02\x01\x00\x05\x07"),
            ("SOCKS5 unknown address type", b"\x05\x01\x02" + login + b"\x05\x01\x00\x09\x00\x00",
             b"\x05\x02\x01\x00\x05\x08"),
            ("SOCKS5 empty name", b"\x05\x01\x02" + login + b"\x05\x01\x00\x03\x00\x00\x50",
             b"\x05\x02\x01\x00\x05\x04"),
            ("SOCKS5 name with CR LF", b"\x05\x01\x02" + login + b"\x05\x01\x00\x03\x05a\r\nbc\x00\x50",
             b"\x05\x02\x01\x00\x05\x04"),
            ("SOCKS5 IPv6 target nobody serves", b"\x05\x01\x02" + login + ipv6, b"\x05\x02\x01\x00\x05\x05"),
        ]
        for name, data, want in cases:
            got = raw(port, data)
            check(name, got is not None and got.startswith(want), got)
        # A client that goes away mid-handshake, in every state.
        for cut in (b"\x05", b"\x05\x01\x02", b"\x05\x01\x02" + login, b"CONNECT a:1 HTT"):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(cut)
            s.close()
        s, rep = socks_open(port, "127.0.0.1", oport)
        check("bad clients do not stop good ones", rep is not None and rep[:2] == b"\x05\x00"
              and body_len(get(s, "/small", origin)) > 0)
        s.close()
        check("still running after bad input", p.poll() is None)

        for kind in ("socks5", "http"):
            port, _ = floor(kind, up_port=free_port())
            s, head = http_open(port, origin)
            check(f"{kind} upstream down: CONNECT 502", head.startswith(b"HTTP/1.1 502"), head)
            s.close()
            s, rep = socks_open(port, "127.0.0.1", oport)
            check(f"{kind} upstream down: SOCKS5 reply 5", rep is not None and rep[:2] == b"\x05\x05", rep)
            s.close()
            port, _ = floor(kind, up_pass="wrong")
            s, head = http_open(port, origin)
            check(f"{kind} upstream refuses the login: CONNECT 502", head.startswith(b"HTTP/1.1 502"), head)
            s.close()
    finally:
        for p in procs:
            p.terminate()
            p.wait(5)
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"{len(FAILS)} failed" if FAILS else "all passed")
    return 1 if FAILS else 0


if __name__ == "__main__":
    sys.exit(main())
