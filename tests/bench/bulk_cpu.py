#!/usr/bin/env python3
"""CPU seconds per GiB that proxies (started through the benchmark harness's adapters) spend
carrying one CONNECT tunnel's bulk download (curl, 1 GiB, three times a round), with the
systems' order reversed every other round so that what the machine does meanwhile falls on
each alike. Origin and upstream are the harness's benchtool (its fast fixture upstream).

    BENCH_PUT_BIN=<new helper> BENCH_OTHER_BIN=<old helper> tests/bench/bulk_cpu.py --rounds 6 \\
        now=../shared/bench/adapters/helper.sh prev=tests/bench/other_build_adapter.sh
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from tunnel_cpu import HERE, cpu_s, free_port, wait_port


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("systems", nargs="+", metavar="NAME=ADAPTER")
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--gib", type=int, default=1, help="GiB per download")
    ap.add_argument("--bench-dir", default=os.environ.get("BENCH_DIR", str(HERE.parents[2] / "shared" / "bench")))
    a = ap.parse_args()
    bench = Path(a.bench_dir)
    rd = Path(tempfile.mkdtemp(prefix="bulk-cpu-"))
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
    size = a.gib << 30
    res = {}
    try:
        for r in range(a.rounds):
            for named in a.systems if r % 2 == 0 else list(reversed(a.systems)):
                name, _, path = named.partition("=")
                d = rd / f"{name}-{r}"
                d.mkdir()
                env = dict(os.environ, BENCH_ROOT=str(bench), BENCH_RUN_DIR=str(d), BENCH_PORT=str(free_port()),
                           BENCH_LOCAL_USER="benchlocal", BENCH_LOCAL_PASS=os.urandom(12).hex(),
                           BENCH_UP_TYPE="socks5", BENCH_UP_HOST="127.0.0.1", BENCH_UP_PORT=str(upp),
                           BENCH_UP_USER=up_user, BENCH_UP_PASS=up_pass, BENCH_UP_CAFILE="")
                started = subprocess.run([path, "start"], env=env, capture_output=True, text=True, timeout=60)
                if started.returncode:
                    print(f"{name}: did not start: {started.stderr.strip()[-300:]}")
                    continue
                kv = dict(line.split("=", 1) for line in started.stdout.splitlines() if "=" in line)
                pid = int(kv["PID"])
                proxy = f"http://{kv['USER']}:{kv['PASS']}@127.0.0.1:{kv['PORT']}" if kv.get("USER") \
                    else f"http://127.0.0.1:{kv['PORT']}"
                try:
                    u0, s0 = cpu_s(pid)
                    for _ in range(3):
                        subprocess.run(["curl", "-s", "-p", "-o", "/dev/null", "-x", proxy,
                                        f"http://127.0.0.1:{op}/bytes/{size}"], check=True, timeout=120)
                    # The last bytes' accounting settles after curl has them.
                    time.sleep(0.5)
                    u1, s1 = cpu_s(pid)
                    per = (u1 - u0 + s1 - s0) / (3 * a.gib)
                    res.setdefault(name, []).append(per)
                    print(f"round {r} {name}: {per:.3f} CPU s/GiB (user {(u1 - u0) / (3 * a.gib):.3f}, "
                          f"sys {(s1 - s0) / (3 * a.gib):.3f})", flush=True)
                finally:
                    subprocess.run([path, "stop"], env=env, capture_output=True, timeout=60)
    finally:
        for p in procs:
            p.kill()
            p.wait()
    for name, v in res.items():
        print(f"{name}: median {statistics.median(v):.3f} CPU s/GiB over {len(v)} rounds "
              f"(min {min(v):.3f}, max {max(v):.3f})")


if __name__ == "__main__":
    main()
