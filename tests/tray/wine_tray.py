#!/usr/bin/env python3
"""The Windows tray under Wine on a virtual X display, driven as a user would: the real
helper .exe shows its icon in Wine's system tray window; xdotool clicks it, opens the menu
and picks items; a small Windows program ends the session the way Windows does and
restarts the notification area the way Explorer does. Each stop
cause must end the helper with state.json removed and exactly one "stopped" line.
Screenshots of the icon and of the open menu are left in <artefacts>.

Usage: wine_tray.py <helper .exe> <tray driver .exe> <wine prefix> <artefacts dir>"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from helper_files import (check, eventually, failures, read, read_state,
                          record_xdg_open, winpath)

exe, driver, prefix, artefacts = (os.path.abspath(a) for a in sys.argv[1:5])
run_key = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)



def start_xvfb():
    """A private X display; Xvfb picks a free number and writes it to the pipe."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(w,), **quiet)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


xvfb, display = start_xvfb()
tmp = tempfile.mkdtemp(prefix="vk-wine-tray-")
fakebin, opened = record_xdg_open(tmp)
env = dict(os.environ, DISPLAY=display, WINEPREFIX=prefix, WINEDEBUG="-all",
           PATH=fakebin + ":" + os.environ.get("PATH", ""),
           # No Mono or Gecko install prompts on a new prefix.
           WINEDLLOVERRIDES="mscoree=;mshtml=")
os.makedirs(prefix, exist_ok=True)
os.makedirs(artefacts, exist_ok=True)


def wine(*args, timeout=120):
    return subprocess.run(["wine", *args], env=env, capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def xdotool(*args):
    r = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)
    return r.stdout.strip() if r.returncode == 0 else ""


def screenshot(name):
    path = os.path.join(artefacts, name)
    subprocess.run(["import", "-display", display, "-window", "root", path], env=env,
                   timeout=60, **quiet)
    print("screenshot:", path, flush=True)


def tray_window():
    ids = xdotool("search", "--onlyvisible", "--name", "Wine System Tray").split()
    return ids[0] if ids else None


def geometry(wid):
    out = xdotool("getwindowgeometry", "--shell", wid)
    return {k: int(v) for k, v in (line.split("=") for line in out.splitlines()) if k != "SCREEN"}


class Helper:
    """One run of the helper .exe in a fresh config directory."""

    def __init__(self, name):
        self.name = name
        self.cfg = os.path.join(tmp, name)
        os.makedirs(self.cfg)
        self.env = dict(env, VKCH_CONFIG_DIR=winpath(self.cfg))
        self.proc = subprocess.Popen(["wine", exe, "--background"], env=self.env, **quiet)
        self.state = eventually(lambda: read_state(self.cfg), 90)
        check(self.state is not None, "%s: helper wrote state.json" % name)

    def log(self):
        return read(os.path.join(self.cfg, "helper.log"))

    def api(self, method, path):
        req = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.state["controlPort"], path), method=method,
            headers={"X-VK-Token": self.state["token"]})
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status

    def expect_stopped_once(self, exit_codes=(0,)):
        try:
            code = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = None
        # After a session end the process is killed, so its exit status says nothing.
        check(code is not None and (exit_codes is None or code in exit_codes),
              "%s: helper ended (exit %s)" % (self.name, code))
        check(not os.path.exists(os.path.join(self.cfg, "state.json")),
              "%s: state.json removed" % self.name)
        log = self.log()
        check(log.count(" stopped\n") == 1, "%s: exactly one stopped line in %r" % (self.name, log))


def menu_run():
    h = Helper("menu")
    if not h.state:
        return
    wid = eventually(tray_window, 60)
    if not check(wid is not None, "menu: Wine's system tray window shows the icon"):
        return
    g = geometry(wid)
    # The helper's icon is the only one: the first square cell of the tray window.
    x = y = g["HEIGHT"] // 2
    screenshot("tray-icon.png")

    # Left click opens the status page.
    xdotool("mousemove", "--window", wid, str(x), str(y), "click", "1")
    # Through a one-time code: no command line carries the UI key.
    prefix = "http://127.0.0.1:%d/open?c=" % h.state["controlPort"]
    check(eventually(lambda: prefix in read(opened), 30),
          "menu: a left click opens the status page")
    check(h.state["uiKey"] not in read(opened), "menu: the opened address holds no UI key")

    # Explorer restarts: the icon is dropped, and TaskbarCreated brings it back.
    wine(driver, "forget-icon")
    check(eventually(lambda: tray_window() is None, 20), "menu: the dropped icon is gone")
    wine(driver, "taskbar-created")
    wid = eventually(tray_window, 20)
    if not check(wid is not None, "menu: TaskbarCreated shows the icon again"):
        return

    def menu_window():
        # Wine draws the popup menu as an X window of its own, with no name.
        for m in xdotool("search", "--onlyvisible", "--name", "").split():
            mg = geometry(m)
            if m != wid and 60 < mg.get("HEIGHT", 0) < 400 and 60 < mg.get("WIDTH", 0) < 600:
                return m
        return None

    def open_menu():
        xdotool("mousemove", "--window", wid, str(x), str(y), "click", "3")
        m = eventually(menu_window, 15)
        if m:
            # Keys go to the menu once it has the X focus and the pointer rests elsewhere.
            xdotool("mousemove", "600", "500")
            xdotool("windowfocus", m)
            time.sleep(0.5)
        return m

    def keys(*names):
        for k in names:
            xdotool("key", k)
            time.sleep(0.2)

    mid = open_menu()
    if not check(mid is not None, "menu: a right click opens the menu"):
        return
    # The keyboard walks the menu as a user would; separators are skipped, disabled items
    # are not. From the top: title, status line, "Open status page" (whose tooltip shows
    # in the picture), "Start when I log in".
    keys("Down", "Down", "Down")
    time.sleep(0.5)
    screenshot("tray-menu.png")
    keys("Down", "Return")
    check(eventually(lambda: "VarnockConnectHelper" in wine("reg", "query", run_key, "/v",
                                                             "VarnockConnectHelper").stdout.decode(
                                                                 "utf-8", "replace"), 30),
          "menu: \"Start when I log in\" writes the Run value")

    mid = open_menu()
    if not check(mid is not None, "menu: the menu opens again"):
        return
    # From the bottom: "v1.0.1", then Quit.
    keys("Up", "Up", "Return")
    h.expect_stopped_once()
    check(eventually(lambda: tray_window() is None, 20), "menu: the icon is gone")


def session_end_run():
    h = Helper("session-end")
    if not h.state:
        return
    r = wine(driver, "end-session", winpath(h.cfg))
    check(r.returncode == 0, "session end: %s" % r.stdout.decode(errors="replace").strip())
    # The driver ends the process right after WM_ENDSESSION, as Windows does.
    h.expect_stopped_once(exit_codes=None)


def control_quit_run():
    h = Helper("control-quit")
    if not h.state:
        return
    check(h.api("POST", "/api/quit") == 200, "control quit: /api/quit answered")
    h.expect_stopped_once()


def together_run():
    h = Helper("together")
    if not h.state:
        return
    t = threading.Thread(target=lambda: wine(driver, "end-session", winpath(h.cfg)))
    t.start()
    try:
        h.api("POST", "/api/quit")
    except OSError:
        pass  # the session end may have closed the control server first
    t.join()
    h.expect_stopped_once(exit_codes=None)


try:
    # Wine's own server and desktop start here, outside ctest's output pipe.
    subprocess.run(["wineserver", "-p"], env=env, timeout=60, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, timeout=300, **quiet)
    wine("reg", "delete", run_key, "/v", "VarnockConnectHelper", "/f")
    for run in (menu_run, session_end_run, control_quit_run, together_run):
        print("==", run.__name__, flush=True)
        run()
finally:
    subprocess.run(["wineserver", "-k"], env=env, timeout=60, **quiet)
    xvfb.terminate()
    xvfb.wait()
    shutil.rmtree(tmp, ignore_errors=True)

print("failures:", len(failures))
sys.exit(1 if failures else 0)
