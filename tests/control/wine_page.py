#!/usr/bin/env python3
"""The status page of the real .exe under Wine, in headless Chromium on the build machine.
An unpacked copy that a person starts, with no browser registration anywhere, says on its
page that the browsers cannot reach it and offers to register; the page's button does it
(the four browser keys then lead to the copy's manifest) and the offer goes. The page also
speaks of Windows and how to uninstall there. Screenshots before and after the click are
left in <artefacts>. Exit status 77 when Chromium is not installed.

Usage: wine_page.py <helper .exe> <wine prefix> <artefacts dir>"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tray"))
import cdp_pipe  # noqa: E402
from helper_files import (check, eventually, failures, read, read_state,  # noqa: E402
                          record_xdg_open, winpath)

exe, prefix, artefacts = (os.path.abspath(a) for a in sys.argv[1:4])
if not os.path.exists(cdp_pipe.CHROMIUM):
    print("skipped: %s is not installed" % cdp_pipe.CHROMIUM)
    sys.exit(77)

keys = [
    r"HKCU\Software\Google\Chrome\NativeMessagingHosts\com.varnock.connect_helper",
    r"HKCU\Software\Microsoft\Edge\NativeMessagingHosts\com.varnock.connect_helper",
    r"HKCU\Software\Chromium\NativeMessagingHosts\com.varnock.connect_helper",
    r"HKCU\Software\BraveSoftware\Brave-Browser\NativeMessagingHosts\com.varnock.connect_helper",
]



tmp = tempfile.mkdtemp(prefix="vk-wine-page-")
fakebin, opened = record_xdg_open(tmp)
# An unpacked copy: both names in a folder of their own, as the portable zip has them.
copy = os.path.join(tmp, "portable")
os.makedirs(copy)
helper = os.path.join(copy, "VarnockConnectHelper.exe")
shutil.copy(exe, helper)
shutil.copy(exe, os.path.join(copy, "vkchelper-host.exe"))
manifest = os.path.join(copy, "com.varnock.connect_helper.json")
cfg = os.path.join(tmp, "cfg")
env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", VKCH_CONFIG_DIR=winpath(cfg),
           PATH=fakebin + ":" + os.environ.get("PATH", ""),
           # No Mono or Gecko install prompts on a new prefix.
           WINEDLLOVERRIDES="mscoree=;mshtml=")
os.makedirs(prefix, exist_ok=True)
os.makedirs(artefacts, exist_ok=True)
quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wine(*args):
    return subprocess.run(["wine", *args], env=env, capture_output=True, timeout=120,
                          stdin=subprocess.DEVNULL)


def reg_default(key):
    r = wine("reg", "query", key, "/ve")
    return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None


def api(state, method, path, body=None):
    req = urllib.request.Request(
        "http://127.0.0.1:%d%s" % (state["controlPort"], path), method=method,
        data=None if body is None else json.dumps(body).encode(),
        headers={"X-VK-Token": state["token"], "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return json.loads(r.read())
    except urllib.error.HTTPError as e:
        return json.loads(e.read())


for k in keys:
    wine("reg", "delete", k, "/f")
proc = subprocess.Popen(["wine", helper], env=env, **quiet)
browser = None
try:
    state = eventually(lambda: read_state(cfg), 90)
    if not check(state is not None, "the helper wrote state.json"):
        sys.exit(1)
    # Started by a person, so it opens its page.
    page_url = eventually(lambda: read(opened).strip(), 30)
    check(page_url.startswith("http://127.0.0.1:%d/open?c=" % state["controlPort"]),
          "the helper opened its page: %r" % page_url)
    check(api(state, "GET", "/api/status").get("needsRegistration") is True,
          "the status says the browsers cannot reach it")

    browser = cdp_pipe.Browser()
    browser.open(page_url)
    shown = browser.wait_for(
        "(function () { var r = document.getElementById('register');"
        " return r && !r.hidden && document.getElementById('upstream').textContent !== '-'; })()",
        60)
    check(shown, "the page offers to register")
    text = browser.eval("document.body.innerText") or ""
    check("Other apps and the rest of Windows are not touched." in text,
          "the page speaks of Windows")
    check("Uninstall anytime: Settings > Apps, or VarnockConnectHelper.exe --uninstall for a "
          "copy you unpacked yourself." in text, "the page tells how to uninstall on Windows")
    check("Linux" not in text and "macOS" not in text, "no other system on the page")
    browser.screenshot(os.path.join(artefacts, "register-offer.png"))
    print("screenshot:", os.path.join(artefacts, "register-offer.png"), flush=True)

    browser.eval("document.getElementById('registerBtn').click()")
    gone = browser.wait_for("document.getElementById('register').hidden", 60)
    check(gone, "after the click the offer is gone")
    check(browser.eval("document.getElementById('registerErr').hidden") is True,
          "and no error is shown: %r" % browser.eval(
              "document.getElementById('registerErr').textContent"))
    browser.screenshot(os.path.join(artefacts, "registered.png"))
    print("screenshot:", os.path.join(artefacts, "registered.png"), flush=True)

    for k in keys:
        v = reg_default(k)
        check(v is not None and winpath(manifest).lower() in v.lower(),
              "%s leads to the copy's manifest: %r" % (k, v))
    check(os.path.exists(manifest) and
          winpath(helper).replace("\\", "\\\\") in read(manifest),
          "the manifest names the copy's program, which serves as the host too")
    check(api(state, "GET", "/api/status").get("needsRegistration") is False,
          "the status no longer asks for it")
    check("registered with the browsers" in read(os.path.join(cfg, "helper.log")),
          "the log says so")
    api(state, "POST", "/api/quit", {})
    check(eventually(lambda: proc.poll() is not None, 60), "the helper quit")
finally:
    if browser:
        browser.close()
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    wine(helper, "--uninstall")
    shutil.rmtree(tmp, ignore_errors=True)

print("failures:", len(failures))
sys.exit(1 if failures else 0)
