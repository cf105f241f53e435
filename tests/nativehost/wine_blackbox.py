#!/usr/bin/env python3
"""The Windows build under Wine, driven from outside: registry entries of install and
uninstall read back with `wine reg query`, and the native host's framing through real
pipes (binary standard streams). Usage: wine_blackbox.py <host .exe> <wine prefix>."""
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

exe, prefix = sys.argv[1], sys.argv[2]
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
origin = "chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/"
keys = [
    r"HKCU\Software\Google\Chrome\NativeMessagingHosts\com.varnock.connect_helper",
    r"HKCU\Software\Microsoft\Edge\NativeMessagingHosts\com.varnock.connect_helper",
    r"HKCU\Software\Chromium\NativeMessagingHosts\com.varnock.connect_helper",
    r"HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts\com.varnock.connect_helper",
]
run_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)


def wine(*args, data=None):
    """Runs a Windows program and returns once it has exited. Its output is read until then
    and a moment after, not until end of file: a helper the host starts keeps running, and
    under Wine it holds the host's standard streams open."""
    p = subprocess.Popen(["wine", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    if data:
        p.stdin.write(data)
    p.stdin.close()
    got = {p.stdout: b"", p.stderr: b""}
    open_ = list(got)
    deadline = time.monotonic() + 120
    quiet_until = None
    while open_:
        if p.poll() is not None and quiet_until is None:
            quiet_until = time.monotonic() + 0.3
        now = time.monotonic()
        if (quiet_until is not None and now > quiet_until) or now > deadline:
            break
        ready, _, _ = select.select(open_, [], [], 0.1)
        for f in ready:
            chunk = os.read(f.fileno(), 65536)
            if chunk:
                got[f] += chunk
                if quiet_until is not None:
                    quiet_until = time.monotonic() + 0.3
            else:
                open_.remove(f)
    rc = p.wait(timeout=max(1, deadline - time.monotonic()))
    p.stdout.close()
    p.stderr.close()
    return subprocess.CompletedProcess(args, rc, got[p.stdout], got[p.stderr])


def reg_query(key, value=None):
    args = ["reg", "query", key] + (["/v", value] if value else ["/ve"])
    r = wine(*args)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def winpath(p):
    return "Z:" + p.replace("/", "\\")


os.makedirs(prefix, exist_ok=True)
with tempfile.TemporaryDirectory() as tmp:
    # The program alone in its folder, under the host's old name: it is the helper too (the
    # caller's origin, not the file name, makes a run the native host).
    host = os.path.join(tmp, "vkchelper-host.exe")
    shutil.copy(exe, host)
    cfg = os.path.join(tmp, "cfg")
    env["VKCH_CONFIG_DIR"] = winpath(cfg)

    # A frame whose length bytes are 1A 0A and whose JSON whitespace holds CR LF and LF:
    # text-mode streams would stop at 0x1A or change the line ends.
    text = b'{"cmd":\r\n"status"}'
    text += b" " * (0x0A1A - len(text) - 1) + b"\n"
    frame = struct.pack("<I", len(text)) + text
    assert frame[:2] == b"\x1a\x0a"
    r = wine(host, origin, data=frame)
    out = r.stdout
    check(r.returncode == 0, "host exit status %d, want 0" % r.returncode)
    check(len(out) >= 4 and struct.unpack("<I", out[:4])[0] == len(out) - 4,
          "reply is not exactly one frame: %r" % out[:80])
    check(b'"ok":true' in out, "the host started no helper of itself: %r" % out[:200])

    r = wine(host, "chrome-extension://other/", data=frame)
    check(r.returncode == 1 and r.stdout == struct.pack("<I", 41) +
          b'{"error":"caller not allowed","ok":false}', "refused caller: %r" % r.stdout)

    # The helper answers its own command line at once: no owner lookup that Wine cannot
    # answer holds up the proof of a ping.
    r = wine(host, "--status")
    check(r.returncode == 0 and r.stdout.startswith(b"running: v"), "status %r" % r.stdout)

    # Install from that folder: the keys, the Run value and the manifest name this file.
    r = wine(host, "--install")
    check(r.returncode == 0 and r.stdout.startswith(b"installed: "),
          "install exit status %d, %r" % (r.returncode, r.stderr))
    manifest = os.path.join(tmp, "com.varnock.connect_helper.json")
    check(os.path.exists(manifest), "manifest not written beside the executable")
    if os.path.exists(manifest):
        check(winpath(host).replace("\\", "\\\\") in open(manifest).read(), "manifest path")
    for k in keys:
        rc, text_out = reg_query(k)
        check(rc == 0 and "REG_SZ" in text_out and winpath(manifest).lower() in text_out.lower(),
              "key %s: %s" % (k, text_out))
    rc, text_out = reg_query(run_key, "VarnockConnectHelper")
    want = '"%s" --background' % winpath(host)
    check(rc == 0 and want.lower() in text_out.lower(), "Run value: %s" % text_out)

    r = wine(host, "--install", "--no-autostart")
    rc, text_out = reg_query(run_key, "VarnockConnectHelper")
    check(rc != 0, "Run value left after --no-autostart: %s" % text_out)

    # The command line's words are text: Windows ends their lines with CR LF.
    r = wine(host, "--quit")
    check(r.returncode == 0 and r.stdout == b"stopped\r\n", "quit %r %r" % (r.stdout, r.stderr))
    r = wine(host, "--status")
    check(r.returncode == 3 and r.stdout == b"not running\r\n", "status after quit %r" % r.stdout)

    # A browser's key that holds something of its own stays; the keys that registering made
    # for browsers never installed go once they are empty.
    wine("reg", "add", r"HKCU\Software\Chromium", "/v", "keep", "/d", "1", "/f")
    r = wine(host, "--uninstall")
    check(r.returncode == 0, "uninstall exit status %d" % r.returncode)
    for k in keys:
        rc, _ = reg_query(k)
        check(rc != 0, "key %s left after uninstall" % k)
    for k in [r"HKCU\Software\Google", r"HKCU\Software\Microsoft\Edge",
              r"HKCU\Software\Chromium\NativeMessagingHosts", r"HKCU\Software\BraveSoftware"]:
        rc, text_out = reg_query(k)
        check(rc != 0, "empty key %s left after uninstall: %s" % (k, text_out))
    rc, text_out = reg_query(r"HKCU\Software\Chromium", "keep")
    check(rc == 0, "a key with a value of its own was removed: %s" % text_out)
    wine("reg", "delete", r"HKCU\Software\Chromium", "/f")
    check(not os.path.exists(manifest), "manifest left after uninstall")

with tempfile.TemporaryDirectory() as tmp:
    # The helper the host starts (itself) cannot make its key (a folder stands at its name):
    # the reason, with the path, reaches the extension and the person running install.
    host = os.path.join(tmp, "vkchelper-host.exe")
    shutil.copy(exe, host)
    cfg = os.path.join(tmp, "cfg")
    os.makedirs(os.path.join(cfg, "local-access-key"))
    env["VKCH_CONFIG_DIR"] = winpath(cfg)
    why = "cannot create local access key %s: " % winpath(os.path.join(cfg, "local-access-key"))
    msg = b'{"cmd":"status"}'
    r = wine(host, origin, data=struct.pack("<I", len(msg)) + msg)
    out = r.stdout[4:].decode("utf-8", "replace")
    check(r.returncode == 0 and ('"error":"helper not running: ' + why.replace("\\", "\\\\"))
          in out, "reply to a helper that cannot start: %r" % out)
    r = wine(host, "--install", "--no-autostart")
    err = r.stderr.decode("utf-8", "replace")
    check(r.returncode == 1 and "install failed: cannot start the helper " in err and
          ("vkchelper-host.exe: " + why) in err, "install stderr %r" % err)
    wine(host, "--uninstall")

print("failures:", len(failures))
sys.exit(1 if failures else 0)
