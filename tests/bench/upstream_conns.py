#!/usr/bin/env python3
"""Upstream connections and helper CPU per tunnel under the connection-rate load.

Runs the load of the benchmark harness's rate phase (benchtool load --mode rate: 32 clients,
each connect, proxy handshake, GET /small, close) through one or more helper binaries, side
by side, and counts the TCP connections the helper opened to its upstream proxy. The
upstream (benchtool's fixture; for https with stunnel in front) runs alone in a network
namespace of its own, so the kernel's count of accepted connections there (PassiveOpens in
its /proc/net/snmp) is exactly the helper's upstream connections. The origin, and the fixture
behind stunnel, stay outside.

    sudo tests/bench/upstream_conns.py --benchtool ../shared/bench/tools/benchtool.c \\
        --helper cold=/tmp/base/VarnockConnectHelper --helper warm=build/release/src/VarnockConnectHelper

Needs root (ip netns, veth), python3, cc (when given benchtool.c), curl, and stunnel4 plus
openssl for the https kind. Prints a markdown table: per kind and helper, the medians over
the rounds of upstream connections per 1,000 tunnels and helper CPU µs per tunnel, each with
its ratio to the first helper named.
"""

import argparse
import json
import os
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

NS = f"vkconns{os.getpid()}"
HOST_IF, NS_IF = f"vkc{os.getpid() % 100000}a", f"vkc{os.getpid() % 100000}b"
HOST_IP, NS_IP = "198.19.254.1", "198.19.254.2"  # benchmarking range, only on the veth pair
USER, PASS = "upuser", "uppass"
CLK_TCK = os.sysconf("SC_CLK_TCK")


def sh(*cmd, ns=False, check=True):
    full = (["ip", "netns", "exec", NS] if ns else []) + [str(c) for c in cmd]
    return subprocess.run(full, check=check, capture_output=True, text=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(ip, port, secs=20, ns=False):
    end = time.time() + secs
    while time.time() < end:
        probe = f"import socket; socket.create_connection(('{ip}', {port}), 1).close()"
        if sh(sys.executable, "-c", probe, ns=ns, check=False).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def passive_opens():
    lines = [l.split() for l in sh("cat", "/proc/net/snmp", ns=True).stdout.splitlines()
             if l.startswith("Tcp:")]
    return int(lines[1][lines[0].index("PassiveOpens")])


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


class World:
    """The namespace, the origin outside it, and the upstream(s) inside it."""

    def __init__(self, tmp, benchtool):
        self.tmp, self.benchtool, self.procs, self.tls = tmp, benchtool, [], None
        sh("ip", "netns", "add", NS)
        try:
            self.setup()
        except BaseException:
            self.close()
            raise

    def setup(self):
        sh("ip", "link", "add", HOST_IF, "type", "veth", "peer", "name", NS_IF, "netns", NS)
        sh("ip", "addr", "add", f"{HOST_IP}/30", "dev", HOST_IF)
        sh("ip", "link", "set", HOST_IF, "up")
        sh("ip", "addr", "add", f"{NS_IP}/30", "dev", NS_IF, ns=True)
        sh("ip", "link", "set", NS_IF, "up", ns=True)
        sh("ip", "link", "set", "lo", "up", ns=True)
        self.origin = f"{HOST_IP}:{free_port()}"
        self.start([self.benchtool, "origin", "--listen", self.origin])
        self.fixture = free_port()
        self.start([self.benchtool, "upstream", "--listen", f"0.0.0.0:{self.fixture}", "--user", USER,
                    "--pass", PASS], ns=True)
        if not wait_port(NS_IP, self.fixture, ns=True):
            raise RuntimeError("the upstream fixture did not start")

    def start(self, cmd, ns=False):
        full = (["ip", "netns", "exec", NS] if ns else []) + [str(c) for c in cmd]
        log = open(self.tmp / f"proc{len(self.procs)}.log", "w")
        self.procs.append(subprocess.Popen(full, stdout=log, stderr=subprocess.STDOUT))
        return self.procs[-1]

    def tls_front(self):
        """stunnel in front of the fixture, with a certificate for NS_IP; returns (port, ca file)."""
        if self.tls:
            return self.tls
        d = self.tmp / "tls"
        d.mkdir()
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=bench upstream", "-addext",
                        f"subjectAltName=IP:{NS_IP}", "-keyout", d / "key.pem", "-out", d / "cert.pem"],
                       check=True, capture_output=True)
        # stunnel's own connections to the fixture behind it must not count: that fixture
        # runs outside the namespace.
        backend = free_port()
        self.start([self.benchtool, "upstream", "--listen", f"{HOST_IP}:{backend}", "--user", USER,
                    "--pass", PASS])
        if not wait_port(HOST_IP, backend):
            raise RuntimeError("the fixture behind stunnel did not start")
        port = free_port()
        (d / "stunnel.conf").write_text(
            f"foreground = yes\npid =\n[up]\naccept = {NS_IP}:{port}\nconnect = {HOST_IP}:{backend}\n"
            f"cert = {d / 'cert.pem'}\nkey = {d / 'key.pem'}\n")
        self.start(["stunnel4", d / "stunnel.conf"], ns=True)
        if not wait_port(NS_IP, port, ns=True):
            raise RuntimeError("stunnel did not start")
        bundle = d / "bundle.pem"
        bundle.write_text(Path("/etc/ssl/certs/ca-certificates.crt").read_text()
                          + (d / "cert.pem").read_text())
        self.tls = (port, bundle)
        return self.tls

    def close(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        sh("ip", "link", "del", HOST_IF, check=False)
        sh("ip", "netns", "del", NS, check=False)


class Helper:
    """One helper process with a private config directory and its upstream set."""

    def __init__(self, binary, tmp, upstream, cafile=None):
        self.cfg = Path(tempfile.mkdtemp(dir=tmp))
        env = dict(os.environ, VKCH_CONFIG_DIR=str(self.cfg), VKCH_ALLOW_LOCAL_UPSTREAM="1")
        if cafile:
            env["SSL_CERT_FILE"] = str(cafile)
        self.proc = subprocess.Popen([binary, "--background"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.time() + 20
        state = self.cfg / "state.json"
        while True:
            try:
                self.state = json.loads(state.read_text())
                self.key = (self.cfg / "local-access-key").read_text().strip()
                if len(self.key) == 48 and "token" in self.state:
                    break
            except (OSError, ValueError):
                pass
            if time.time() > end:
                self.proc.kill()
                self.proc.wait()
                raise RuntimeError(f"{binary} did not start")
            time.sleep(0.1)
        try:
            self.call("/api/upstream", upstream)
        except BaseException:
            self.stop()
            raise

    def call(self, path, body):
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.state['controlPort']}{path}", data=json.dumps(body).encode(),
            headers={"X-VK-Token": self.state["token"], "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def stop(self):
        try:
            self.call("/api/quit", {})
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def measure(world, binary, kind, args):
    if kind == "https":
        port, ca = world.tls_front()
        up = {"type": "https", "host": NS_IP, "port": port, "username": USER, "password": PASS}
    else:
        ca = None
        up = {"type": kind, "host": NS_IP, "port": world.fixture, "username": USER, "password": PASS}
    via = "socks5" if kind == "socks5" else "http"
    helper = Helper(binary, world.tmp, up, ca)
    try:
        pid = helper.state["pid"]
        opens0, cpu0 = passive_opens(), cpu_seconds(pid)
        load = [world.benchtool, "load", "--mode", "rate", "--via", via, "--proxy",
                f"127.0.0.1:{helper.state['proxyPort']}", "--target", world.origin, "--auth",
                f"vkconnect:{helper.key}", "--concurrency", args.concurrency, "--duration",
                args.duration, "--warmup", args.warmup, "--timeout", 10]
        out = subprocess.run([str(a) for a in load], check=True, capture_output=True,
                             text=True).stdout
        opens1, cpu1 = passive_opens(), cpu_seconds(pid)
    finally:
        helper.stop()
    res = json.loads(out.strip().splitlines()[-1])
    tunnels = res["started"]
    return dict(tunnels=tunnels, errors=res["errors"], conns=opens1 - opens0,
                per1000=(opens1 - opens0) / tunnels * 1000, cpu_us=(cpu1 - cpu0) / tunnels * 1e6)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--helper", action="append", required=True, metavar="NAME=PATH",
                    help="a helper binary to measure; the first is the one ratios refer to")
    ap.add_argument("--benchtool", required=True, help="benchtool binary, or its benchtool.c to build")
    ap.add_argument("--kinds", default="socks5,http,https")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=float, default=8)
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--concurrency", type=int, default=32)
    args = ap.parse_args()
    helpers = [h.split("=", 1) for h in args.helper]
    kinds = args.kinds.split(",")

    tmp = Path(tempfile.mkdtemp(prefix="vk-upstream-conns-"))
    benchtool = Path(args.benchtool).resolve()
    if benchtool.suffix == ".c":
        built = tmp / "benchtool"
        subprocess.run(["cc", "-O2", "-pthread", "-o", built, benchtool], check=True)
        benchtool = built
    world = World(tmp, benchtool)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results = {}
    load_start = os.getloadavg()
    try:
        for r in range(args.rounds):
            for kind in kinds:
                # Interleaved, so that the load of the machine falls on each helper alike.
                for name, path in helpers:
                    m = measure(world, path, kind, args)
                    results.setdefault((kind, name), []).append(m)
                    print(f"round {r + 1} {kind} {name}: {m}", file=sys.stderr, flush=True)
    finally:
        world.close()
        shutil.rmtree(tmp, ignore_errors=True)

    load_end = os.getloadavg()
    print(f"{args.rounds} rounds of {args.duration:g} s (+{args.warmup:g} s warm-up), {args.concurrency} "
          f"clients; load average (1 min) at start {load_start[0]:.2f}, at end {load_end[0]:.2f}\n")
    print("| upstream | helper | tunnels | errors | upstream conns / 1000 tunnels | ratio | CPU µs / tunnel | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for kind in kinds:
        base = results[(kind, helpers[0][0])]
        b_conn = statistics.median(m["per1000"] for m in base)
        b_cpu = statistics.median(m["cpu_us"] for m in base)
        for name, _ in helpers:
            ms = results[(kind, name)]
            conn = statistics.median(m["per1000"] for m in ms)
            cpu = statistics.median(m["cpu_us"] for m in ms)
            print(f"| {kind} | {name} | {statistics.median(m['tunnels'] for m in ms):.0f} "
                  f"| {sum(m['errors'] for m in ms)} | {conn:.0f} | {conn / b_conn:.3f} "
                  f"| {cpu:.1f} | {cpu / b_cpu:.2f} |")


if __name__ == "__main__":
    main()
