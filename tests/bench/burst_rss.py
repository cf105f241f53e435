#!/usr/bin/env python3
"""The helper's resident memory after a burst of tunnels, against its cold start.

For each round and each helper binary named (rounds alternate between the binaries, so a
busy moment on the machine does not land on one of them only): starts the helper fresh with
a config directory of its own, points it at a SOCKS5 upstream with a login that this script
runs itself (an echo server behind the SOCKS5 handshake, in a child process), reads the
helper's RSS at rest, opens N tunnels at once (half HTTP CONNECT, half SOCKS5; each proves
itself with one echoed exchange and is then held idle), reads the RSS with all of them open,
closes them all, waits, and reads the RSS at rest again.

    tests/bench/burst_rss.py --helper new=build/release-package/src/VarnockConnectHelper \\
        --helper old=/tmp/relay-before-helper --tunnels 9000 --rounds 3

With --heap-profile, each helper runs with tests/bench/live_heap.c preloaded (built here
with cc) and the script also prints what the open tunnels hold on the heap: live blocks per
tunnel by size, the tunnels open against the cold start. RSS figures of such a run are the
profiler's as much as the helper's.

Needs python3 only (and cc for --heap-profile). Each helper holds two descriptors per tunnel: the soft limit of open
files is raised to the hard one, which must be above 2 * N plus a few hundred. Prints one
line per run and, per helper, the medians of: cold RSS, RSS with the tunnels open (and per
tunnel), RSS at rest after the burst, and that minus the cold start.
"""

import argparse
import asyncio
import base64
import json
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

UP_USER, UP_PASS = "upuser", "uppass"
LOCAL_USER = "vkconnect"


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


# ---- the upstream: SOCKS5 with a username/password login, then an echo ----

async def upstream_conn(reader, writer):
    try:
        head = await reader.readexactly(2)
        methods = await reader.readexactly(head[1])
        if head[0] != 5 or 2 not in methods:
            writer.write(b"\x05\xff")
            return
        writer.write(b"\x05\x02")
        ver_ulen = await reader.readexactly(2)
        user = await reader.readexactly(ver_ulen[1])
        plen = await reader.readexactly(1)
        password = await reader.readexactly(plen[0])
        if user.decode() != UP_USER or password.decode() != UP_PASS:
            writer.write(b"\x01\x01")
            return
        writer.write(b"\x01\x00")
        req = await reader.readexactly(4)
        if req[3] == 1:
            await reader.readexactly(4 + 2)
        elif req[3] == 3:
            n = await reader.readexactly(1)
            await reader.readexactly(n[0] + 2)
        elif req[3] == 4:
            await reader.readexactly(16 + 2)
        else:
            return
        writer.write(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, UnicodeDecodeError):
        pass
    finally:
        writer.close()


def serve_upstream(port_pipe):
    async def main():
        server = await asyncio.start_server(upstream_conn, "127.0.0.1", 0, backlog=4096)
        port_pipe.send(server.sockets[0].getsockname()[1])
        port_pipe.close()
        async with server:
            await server.serve_forever()

    asyncio.run(main())


# ---- the helper ----

class Helper:
    def __init__(self, exe, upstream_port, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="burst-rss-")
        env = dict(os.environ, VKCH_CONFIG_DIR=self.dir, VKCH_ALLOW_LOCAL_UPSTREAM="1",
                   **(extra_env or {}))
        self.proc = subprocess.Popen([exe, "--background"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        state, key = self._wait_started()
        self.pid, self.port = state["pid"], state["proxyPort"]
        self.key = key
        body = json.dumps({"type": "socks5", "host": "127.0.0.1", "port": upstream_port,
                           "username": UP_USER, "password": UP_PASS}).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{state['controlPort']}/api/upstream",
                                     data=body, method="POST",
                                     headers={"X-VK-Token": state["token"],
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            if not json.loads(r.read()).get("ok"):
                raise RuntimeError("the helper refused the upstream")

    def _wait_started(self):
        end = time.time() + 20
        while time.time() < end:
            try:
                state = json.loads((Path(self.dir) / "state.json").read_text())
                key = (Path(self.dir) / "local-access-key").read_text().strip()
                if "proxyPort" in state and len(key) >= 32:
                    return state, key
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        raise RuntimeError("the helper did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the client ----

async def open_tunnel(port, key, http, sem):
    async with sem:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
        try:
            if http:
                auth = base64.b64encode(f"{LOCAL_USER}:{key}".encode()).decode()
                writer.write(f"CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n"
                             f"Proxy-Authorization: Basic {auth}\r\n\r\n".encode())
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                if not head.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError(head.split(b"\r\n")[0].decode(errors="replace"))
            else:
                u, k = LOCAL_USER.encode(), key.encode()
                writer.write(b"\x05\x01\x02" + bytes([1, len(u)]) + u + bytes([len(k)]) + k +
                             b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x09")
                reply = await asyncio.wait_for(reader.readexactly(2 + 2 + 10), 30)
                if reply[3] != 0 or reply[5] != 0:
                    raise RuntimeError(f"SOCKS5 reply {reply.hex()}")
            writer.write(b"ping")
            if await asyncio.wait_for(reader.readexactly(4), 30) != b"ping":
                raise RuntimeError("echo differs")
            return writer
        except BaseException:
            writer.close()
            raise


async def burst(helper, n, in_flight, at_peak=lambda: None):
    sem = asyncio.Semaphore(in_flight)
    results = await asyncio.gather(
        *(open_tunnel(helper.port, helper.key, i % 2 == 0, sem) for i in range(n)),
        return_exceptions=True)
    writers = [r for r in results if isinstance(r, asyncio.StreamWriter)]
    failures = [r for r in results if not isinstance(r, asyncio.StreamWriter)]
    await asyncio.sleep(1)
    peak = rss_kib(helper.pid)
    at_peak()
    for w in writers:
        w.close()
    for w in writers:
        try:
            await w.wait_closed()
        except ConnectionError:
            pass
    return len(writers), failures, peak


# ---- the heap profile ----

def build_live_heap(into):
    so = Path(into) / "live_heap.so"
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(so),
                    str(Path(__file__).with_name("live_heap.c")), "-lpthread"], check=True)
    return so


def heap_snapshot(heap_dir, k):
    """Has the preloaded library write snapshot k; returns {size: live blocks}."""
    (Path(heap_dir) / "snap").touch()
    out = Path(heap_dir) / f"heap.{k}"
    end = time.time() + 30
    while not out.exists():
        if time.time() > end:
            raise RuntimeError("the heap profiler wrote no snapshot")
        time.sleep(0.02)
    counts = {}
    for line in out.read_text().splitlines():
        size, n = line.split()
        if size.isdigit():
            counts[int(size)] = int(n)
    return counts


def print_heap_profile(name, cold, peak, opened, most=15):
    rows = []
    for size in set(cold) | set(peak):
        d = peak.get(size, 0) - cold.get(size, 0)
        if d > 0:
            rows.append((size * d, size, d))
    rows.sort(reverse=True)
    total = sum(r[0] for r in rows) / max(1, opened)
    blocks = sum(r[2] for r in rows) / max(1, opened)
    print(f"\n{name}: heap per open tunnel {total:.0f} bytes in {blocks:.1f} blocks "
          f"(malloc's own 8-16 bytes a block not counted)")
    print("| block bytes | blocks per tunnel | bytes per tunnel |")
    print("|---|---|---|")
    for total_size, size, d in rows[:most]:
        print(f"| {size} | {d / max(1, opened):.2f} | {total_size / max(1, opened):.0f} |")


def one_run(exe, upstream_port, args, live_heap=None):
    extra, heap_dir = {}, None
    if live_heap:
        heap_dir = tempfile.mkdtemp(prefix="burst-heap-")
        extra = {"LD_PRELOAD": str(live_heap), "LIVE_HEAP_DIR": heap_dir}
    h = Helper(exe, upstream_port, extra)
    try:
        time.sleep(args.settle)
        cold = rss_kib(h.pid)
        heap = {}
        if heap_dir:
            heap["cold"] = heap_snapshot(heap_dir, 0)

        def at_peak():
            if heap_dir:
                heap["peak"] = heap_snapshot(heap_dir, 1)

        opened, failures, peak = asyncio.run(burst(h, args.tunnels, args.in_flight, at_peak))
        time.sleep(args.rest)
        rest = rss_kib(h.pid)
        return {"cold": cold, "peak": peak, "rest": rest, "opened": opened,
                "failures": len(failures),
                "first_failure": repr(failures[0]) if failures else "", "heap": heap}
    finally:
        h.stop()
        if heap_dir:
            shutil.rmtree(heap_dir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--helper", action="append", required=True,
                    help="[NAME=]PATH of a helper binary; repeatable")
    ap.add_argument("--tunnels", type=int, default=9000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--in-flight", type=int, default=128,
                    help="handshakes under way at once (the helper turns away connections "
                         "past its cap of waiting ones)")
    ap.add_argument("--settle", type=float, default=1.0,
                    help="seconds between start and the cold reading")
    ap.add_argument("--rest", type=float, default=8.0,
                    help="seconds between closing the tunnels and the reading at rest (the "
                         "helper hands freed memory back a few seconds after it goes idle)")
    ap.add_argument("--heap-profile", action="store_true",
                    help="also print the heap blocks an open tunnel holds, by size (see above)")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard != resource.RLIM_INFINITY and hard < 2 * args.tunnels + 256:
        sys.exit(f"open-file limit {hard} is too low for {args.tunnels} tunnels")

    helpers = []
    for h in args.helper:
        name, _, path = h.rpartition("=")
        helpers.append((name or path, os.path.abspath(path)))

    parent_end, child_end = multiprocessing.Pipe()
    up = multiprocessing.Process(target=serve_upstream, args=(child_end,), daemon=True)
    up.start()
    upstream_port = parent_end.recv()

    live_heap = None
    build_dir = tempfile.mkdtemp(prefix="burst-heap-build-")
    if args.heap_profile:
        live_heap = build_live_heap(build_dir)

    print(f"load average at start: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")
    runs = {name: [] for name, _ in helpers}
    try:
        for r in range(args.rounds):
            for name, path in helpers:
                res = one_run(path, upstream_port, args, live_heap)
                runs[name].append(res)
                print(f"round {r + 1} {name}: cold {res['cold']} KiB, {res['opened']} tunnels "
                      f"open {res['peak']} KiB, at rest {res['rest']} KiB "
                      f"(+{(res['rest'] - res['cold']) / 1024:.1f} MiB), failures "
                      f"{res['failures']} {res['first_failure']}", flush=True)
    finally:
        up.terminate()
        up.join()
        shutil.rmtree(build_dir, ignore_errors=True)
    print(f"load average at end: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")

    print(f"\nmedians over {args.rounds} rounds, {args.tunnels} tunnels")
    print("| helper | cold KiB | open KiB | KiB per open tunnel | at rest KiB | rest - cold MiB |")
    print("|---|---|---|---|---|---|")
    for name, _ in helpers:
        rs = runs[name]
        med = {k: statistics.median(x[k] for x in rs) for k in ("cold", "peak", "rest")}
        per = statistics.median((x["peak"] - x["cold"]) / max(1, x["opened"]) for x in rs)
        growth = statistics.median((x["rest"] - x["cold"]) / 1024 for x in rs)
        print(f"| {name} | {med['cold']:.0f} | {med['peak']:.0f} | {per:.2f} | "
              f"{med['rest']:.0f} | {growth:+.1f} |")
    if args.heap_profile:
        for name, _ in helpers:
            last = runs[name][-1]
            print_heap_profile(name, last["heap"]["cold"], last["heap"]["peak"], last["opened"])


if __name__ == "__main__":
    main()
