#!/usr/bin/env python3
"""CPU per new tunnel split into user and system time, and optionally system calls per tunnel
(strace -f -c), for proxies started through the benchmark harness's adapters, under its
connection-rate load (32 clients; connect, handshake with login, one small GET, close).

    tests/bench/tunnel_cpu.py [--strace] [--reps 3] [--upstream socks5|http] NAME=ADAPTER[:PROTOCOLS] ...

    BENCH_PUT_BIN=<helper> tests/bench/tunnel_cpu.py --strace \\
        floor=tests/bench/floor_adapter.sh project=../shared/bench/adapters/helper.sh \\
        tinyproxy=../shared/bench/adapters/tinyproxy.sh:http

Origin and upstream are the harness's benchtool (its fast fixture upstream). Under strace the
proxy runs several times slower, so its CPU figures are only for the call counts beside them.
"""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def tree(pid):
    out = [pid]
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            for c in open(f"/proc/{pid}/task/{t}/children").read().split():
                out += tree(int(c))
    except OSError:
        pass
    return out


def cpu_s(pid):
    """(user, system) seconds of pid and its descendants."""
    u = s = 0
    for p in tree(pid):
        try:
            st = open(f"/proc/{p}/stat").read()
        except OSError:
            continue
        f = st[st.rindex(")") + 2:].split()
        u += int(f[11])
        s += int(f[12])
    return u / TCK, s / TCK


def strace_total(path):
    m = re.search(r"^100\.00\s+\S+\s+\S+\s+(\d+)\s+(?:\d+\s+)?total", Path(path).read_text(), re.M)
    return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("systems", nargs="+", metavar="NAME=ADAPTER[:PROTOCOLS]")
    ap.add_argument("--strace", action="store_true", help="count system calls (slows the proxy down)")
    ap.add_argument("--reps", type=int, default=3, help="load runs per protocol; medians are printed")
    ap.add_argument("--upstream", default="socks5", choices=["socks5", "http"])
    ap.add_argument("--bench-dir", default=os.environ.get("BENCH_DIR", str(HERE.parents[2] / "shared" / "bench")))
    a = ap.parse_args()
    bench = Path(a.bench_dir)
    rd = Path(tempfile.mkdtemp(prefix="tunnel-cpu-"))
    bt = str(rd / "benchtool")
    subprocess.run(["cc", "-O2", "-pthread", "-o", bt, str(bench / "tools" / "benchtool.c")], check=True)
    op, upp = free_port(), free_port()
    up_user, up_pass = "upuser", "uppass-" + os.urandom(4).hex()
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = [subprocess.Popen([bt, "origin", "--listen", f"127.0.0.1:{op}"], **quiet),
             subprocess.Popen([bt, "upstream", "--listen", f"127.0.0.1:{upp}", "--user", up_user,
                               "--pass", up_pass], **quiet)]
    wait_port(op)
    wait_port(upp)
    res = {}
    try:
        for named in a.systems:
            name, _, rest = named.partition("=")
            path, _, protos = rest.partition(":")
            d = rd / name
            d.mkdir()
            env = dict(os.environ, BENCH_ROOT=str(bench), BENCH_RUN_DIR=str(d), BENCH_PORT=str(free_port()),
                       BENCH_LOCAL_USER="benchlocal", BENCH_LOCAL_PASS=os.urandom(12).hex(),
                       BENCH_UP_TYPE=a.upstream, BENCH_UP_HOST="127.0.0.1", BENCH_UP_PORT=str(upp),
                       BENCH_UP_USER=up_user, BENCH_UP_PASS=up_pass, BENCH_UP_CAFILE="")
            r = subprocess.run([path, "start"], env=env, capture_output=True, text=True, timeout=60)
            if r.returncode:
                print(f"{name}: did not start: {r.stderr.strip()[-300:]}", file=sys.stderr)
                continue
            kv = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
            pid = int(kv["PID"])
            try:
                for proto in (protos or kv.get("PROTOCOLS", "http")).split(","):
                    for rep in range(a.reps):
                        cmd = [bt, "load", "--mode", "rate", "--via", proto, "--target", f"127.0.0.1:{op}",
                               "--proxy", f"127.0.0.1:{kv['PORT']}", "--concurrency", "32", "--duration", "8",
                               "--warmup", "1", "--timeout", "10"]
                        if kv.get("USER"):
                            cmd += ["--auth", f"{kv['USER']}:{kv['PASS']}"]
                        tracer, trace = None, d / f"strace-{proto}-{rep}.txt"
                        if a.strace:
                            tracer = subprocess.Popen(["strace", "-f", "-c", "-o", str(trace), "-p", str(pid)],
                                                      **quiet)
                            time.sleep(0.5)  # attached to every thread before the first tunnel
                        c0 = cpu_s(pid)
                        out = subprocess.run(cmd, capture_output=True, text=True, timeout=60).stdout
                        c1 = cpu_s(pid)
                        if tracer:
                            tracer.send_signal(2)
                            tracer.wait(20)
                        j = json.loads(out.strip().splitlines()[-1])
                        n = j["started"]
                        if not n:
                            continue
                        row = dict(user=(c1[0] - c0[0]) / n * 1e6, sys=(c1[1] - c0[1]) / n * 1e6,
                                   per_s=j["per_s"], errors=j["errors"], load=os.getloadavg()[0])
                        if tracer:
                            calls = strace_total(trace)
                            row.update(calls=calls / n if calls else None, strace=str(trace))
                        res.setdefault((name, proto), []).append(row)
                        print(name, proto, json.dumps(row), file=sys.stderr, flush=True)
            finally:
                subprocess.run([path, "stop"], env=env, capture_output=True, text=True, timeout=60)
    finally:
        for p in procs:
            p.terminate()
            p.wait()
    print("| system | inbound | user µs | sys µs | CPU µs per tunnel | tunnels/s |"
          + (" syscalls per tunnel |" if a.strace else ""))
    print("|---|---|---|---|---|---|" + ("---|" if a.strace else ""))
    for (name, proto), rows in res.items():
        med = lambda k: statistics.median(r[k] for r in rows)  # noqa: E731
        line = (f"| {name} | {proto} | {med('user'):.1f} | {med('sys'):.1f} | {med('user') + med('sys'):.1f} "
                f"| {med('per_s'):,.0f} |")
        if a.strace:
            calls = [r["calls"] for r in rows if r.get("calls")]
            line += f" {statistics.median(calls):.1f} |" if calls else " — |"
        print(line)
    print(f"(medians of {a.reps}; per-run lines and strace tables: stderr and {rd})")


if __name__ == "__main__":
    main()
