#!/usr/bin/env python3
"""What a user feels at browser start: helper start to serving, and a native host's "status".

For one or more helper builds side by side (interleaved run by run, so that the load of the
shared machine falls on each alike), measures

  serve   from the exec of `<helper> --background` with a fresh per-user config directory
          (as the tests run it: private config dir and home, an opener that only records,
          no session bus) until its local proxy answers a request (407 without the key) and
          its control API answers /api/status with the token;
  status  with that helper running for 0.2 s (a native host that starts a helper first asks
          after 150 ms; one started at log-in has run far longer), from the exec of the
          native-messaging host (the extension's origin as argument, one framed
          {"cmd": "status"} on standard input) until its framed answer is read; "status-exit"
          until the process has ended; "status-next" a second host right after the first;
  version `<helper> --version` to its end: the floor of exec, loading and start of the
          binary alone, for reference;
  spawn   /bin/true to its end: what starting any process from this script costs;

and prints the median, minimum and maximum of each in milliseconds, with the load average.

    tests/bench/startup_latency.py --helper before=/tmp/old/VarnockConnectHelper \\
        --helper after=build/release-package/src/VarnockConnectHelper --runs 25

By default (as root) the runs happen in a private network namespace of their own, so that the
fixed proxy port is free: a helper that finds it taken (by another helper on a shared machine)
waits for a start-up race before it serves, which is not the cost measured here.
"""

import argparse
import ctypes
import json
import os
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ORIGIN = "chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/"
IN_MOVED_TO = 0x80
IN_CLOSE_WRITE = 0x08


def private_netns_reexec(args):
    """Runs this script again in a new network namespace with loopback up; False if unable."""
    if os.environ.get("VK_STARTUP_IN_NETNS") == "1" or args.shared_net:
        return False
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        print("note: not root or no unshare/ip: measuring in the shared network namespace",
              file=sys.stderr)
        return False
    env = dict(os.environ, VK_STARTUP_IN_NETNS="1")
    script = f'ip link set lo up && exec "$0" "$@"'
    cmd = ["unshare", "--net", "sh", "-c", script, sys.executable, *sys.argv]
    sys.exit(subprocess.run(cmd, env=env).returncode)


class DirWatch:
    """Wakes when a file in a directory is renamed into place or closed after writing."""

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(
                self.fd, str(path).encode(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def wait(self, secs):
        r, _, _ = select.select([self.fd], [], [], secs)
        if r:
            try:
                os.read(self.fd, 65536)
            except BlockingIOError:
                pass

    def close(self):
        os.close(self.fd)


class User:
    """A private user of the helper, as the tests make one."""

    def __init__(self, tmp):
        self.root = Path(tempfile.mkdtemp(dir=tmp))
        self.cfg, home, binp = self.root / "cfg", self.root / "home", self.root / "bin"
        for d in (self.cfg, home, binp):
            d.mkdir(mode=0o700)
        for name in ("xdg-open", "open"):
            p = binp / name
            p.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{home / 'opened'}'\n")
            p.chmod(0o700)
        self.env = dict(os.environ, VKCH_CONFIG_DIR=str(self.cfg), HOME=str(home),
                        XDG_CONFIG_HOME=str(home / ".config"),
                        PATH=f"{binp}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                        DBUS_SESSION_BUS_ADDRESS=f"unix:path={home / 'no-bus'}",
                        VKCH_ALLOW_LOCAL_UPSTREAM="1")

    def state(self):
        try:
            st = json.loads((self.cfg / "state.json").read_text())
        except (OSError, ValueError):
            return None
        return st if st.get("controlPort") and st.get("token") and st.get("proxyPort") else None

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def exchange(port, request, timeout=5.0):
    """Sends request to 127.0.0.1:port and reads the reply's head; b"" when refused."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout) as s:
            s.sendall(request)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got
    except OSError:
        return b""


def api(st, method, path, body=None):
    data = b"" if body is None else json.dumps(body).encode()
    req = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{st['controlPort']}\r\n"
           f"X-VK-Token: {st['token']}\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode() + data
    return exchange(st["controlPort"], req)


def start_to_serving(binary, user, timeout=20.0):
    """Seconds from exec to a proxy and a control API that answer; the process."""
    watch = DirWatch(user.cfg)
    try:
        t0 = time.perf_counter()
        proc = subprocess.Popen([binary, "--background"], env=user.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = t0 + timeout
        st = None
        while st is None:
            st = user.state()
            if st is None:
                if time.perf_counter() > end or proc.poll() is not None:
                    proc.kill()
                    proc.wait()
                    raise RuntimeError(f"{binary} did not come up")
                watch.wait(0.05)
        # Serving means answering, not only a listener the kernel queues connections on.
        proxy = exchange(st["proxyPort"],
                         b"GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n\r\n")
        status = api(st, "GET", "/api/status")
        t1 = time.perf_counter()
    finally:
        watch.close()
    if not proxy.startswith(b"HTTP/1.1 407") or not status.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"{binary}: unexpected answers {proxy[:40]!r} / {status[:40]!r}")
    return t1 - t0, proc, st


def native_status(binary, user):
    """Seconds from exec of the native host to its framed answer, and to its end."""
    msg = json.dumps({"cmd": "status"}).encode()
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary, ORIGIN], env=user.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdin.write(struct.pack("<I", len(msg)) + msg)
    proc.stdin.close()
    head = proc.stdout.read(4)
    n = struct.unpack("<I", head)[0] if len(head) == 4 else 0
    body = proc.stdout.read(n)
    t1 = time.perf_counter()
    proc.wait()
    t2 = time.perf_counter()
    reply = json.loads(body) if body else {}
    if "proxyPort" not in reply:
        raise RuntimeError(f"{binary}: native host answered {body[:80]!r}")
    return t1 - t0, t2 - t0


def version_floor(binary, env):
    t0 = time.perf_counter()
    subprocess.run([binary, "--version"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def spawn_floor():
    t0 = time.perf_counter()
    subprocess.run(["/bin/true"], check=True)
    return time.perf_counter() - t0


def stop(proc, st):
    api(st, "POST", "/api/quit", {})
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def one_round(binary, tmp):
    user = User(tmp)
    try:
        out = {"version": version_floor(binary, user.env), "spawn": spawn_floor()}
        out["serve"], proc, st = start_to_serving(binary, user)
        try:
            time.sleep(0.2)
            out["status"], out["status-exit"] = native_status(binary, user)
            out["status-next"], _ = native_status(binary, user)
        finally:
            stop(proc, st)
        return out
    finally:
        user.remove()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--helper", action="append", required=True, metavar="NAME=PATH",
                    help="a helper binary; the first is the one ratios refer to")
    ap.add_argument("--runs", type=int, default=25, help="counted runs per helper")
    ap.add_argument("--warmup", type=int, default=2, help="runs per helper not counted, first")
    ap.add_argument("--shared-net", action="store_true",
                    help="stay in this network namespace (the fixed proxy port must be free)")
    args = ap.parse_args()
    private_netns_reexec(args)
    helpers = [(h.split("=", 1) + [h])[:2] if "=" in h else [h, h] for h in args.helper]
    for _, path in helpers:
        if not os.access(path, os.X_OK):
            sys.exit(f"not an executable: {path}")

    tmp = Path(tempfile.mkdtemp(prefix="vk-startup-"))
    results = {name: [] for name, _ in helpers}
    load_start = os.getloadavg()
    uptime_start = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    try:
        for r in range(args.warmup + args.runs):
            # A B, then B A: whatever the previous run leaves behind falls on each alike.
            for name, path in (helpers if r % 2 == 0 else helpers[::-1]):
                m = one_round(path, tmp)
                if r >= args.warmup:
                    results[name].append(m)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    load_end = os.getloadavg()

    where = ("a private network namespace" if os.environ.get("VK_STARTUP_IN_NETNS") == "1"
             else "the shared network namespace")
    print(f"{args.runs} runs per helper (+{args.warmup} warm-up), interleaved ABBA, in {where}; "
          f"load average (1 min) at start {load_start[0]:.2f}, at end {load_end[0]:.2f}")
    print(f"uptime at start: {uptime_start}\n")
    print("| measure | helper | median ms | min ms | max ms | median ratio |")
    print("|---|---|---|---|---|---|")
    base = helpers[0][0]
    for key in ("serve", "status", "status-exit", "status-next", "version", "spawn"):
        b = statistics.median(m[key] for m in results[base])
        for name, _ in helpers:
            xs = [m[key] * 1000 for m in results[name]]
            med = statistics.median(xs)
            print(f"| {key} | {name} | {med:.2f} | {min(xs):.2f} | {max(xs):.2f} "
                  f"| {med / (b * 1000):.2f} |")


if __name__ == "__main__":
    main()
