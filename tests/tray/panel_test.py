#!/usr/bin/env python3
"""The helper's status item in a real panel: LXQt's panel with its status-notifier plugin,
on a private X display and a private session bus, with a panel configuration written here.
The panel's watcher must list the item, the panel must draw its icon, a menu the user has
open must stay open while the status line changes (no LayoutUpdated goes out for that),
and a helper started before the panel must get its icon once the panel starts.
Screenshots of the icon and of the open menu are left in <artefacts>.

Usage: panel_test.py <helper executable> <artefacts dir>
Exits 77 (skipped) when this machine has no panel, X server or X tools to run it with."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

SKIP = 77
TOOLS = ("lxqt-panel", "Xvfb", "xdotool", "import", "dbus-daemon")

if __name__ == "__main__" and len(sys.argv) < 3:
    sys.exit(__doc__)
missing = [t for t in TOOLS if shutil.which(t) is None]
if missing:
    print("SKIP: not installed: %s (scripts/install-deps.sh installs them)" % " ".join(missing))
    sys.exit(SKIP)

import dbus  # noqa: E402

from helper_files import read, read_state  # noqa: E402
from session_bus import SessionBus, announced, drain, pump, watch_menu  # noqa: E402

HELPER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
ARTEFACTS = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
WATCHER = "org.kde.StatusNotifierWatcher"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
NO_HOST = "tray: no status-item host yet; the icon appears when one starts"
QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

# One panel along the top of the screen holding nothing but the status-notifier area, so
# the item's icon is the only thing drawn in it.
PANEL_CONF = """[General]
__userfile__=true

[panel1]
plugins=statusnotifier
position=Top
desktop=0
panelSize=32
iconSize=22
alignment=-1
width=100
width-percent=true

[statusnotifier]
type=statusnotifier
alignment=Left
"""


def start_xvfb():
    """A private X display; Xvfb picks a free number and writes it to the pipe."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "800x400x24",
                             "-nolisten", "tcp"], pass_fds=(w,), **QUIET)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def ppm_pixels(data):
    """(width, height, RGB bytes) of a binary PPM image."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit PPM image")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + w * h * 3]


def icon_box(image):
    """The bounding box (x0, y0, x1, y1) of the item's blue disc in an image, or None."""
    w, h, px = image
    xs, ys = [], []
    for i in range(0, len(px), 3):
        r, g, b = px[i], px[i + 1], px[i + 2]
        if b > 120 and b > r + 60 and b > g + 30:
            xs.append(i // 3 % w)
            ys.append(i // 3 // w)
    # A few stray pixels of a theme are no icon; the disc is a good part of 22 x 22.
    if len(xs) < 60:
        return None
    return min(xs), min(ys), max(xs), max(ys)


class PanelTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vk-panel-")
        self.cfg = os.path.join(self.tmp, "cfg")
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        runtime = os.path.join(self.tmp, "run")
        panel_cfg = os.path.join(self.tmp, "panel-config")
        for d in (self.cfg, self.home, self.bin, runtime, os.path.join(panel_cfg, "lxqt")):
            os.makedirs(d, mode=0o700)
        with open(os.path.join(panel_cfg, "lxqt", "panel.conf"), "w") as f:
            f.write(PANEL_CONF)
        self.opened = os.path.join(self.tmp, "opened")
        # The page opener records the address instead of starting a browser.
        for name in ("xdg-open", "open"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "$1" >> "%s"\n' % self.opened)
            os.chmod(path, 0o755)
        self.xvfb, self.display = start_xvfb()
        self.bus = SessionBus(self.tmp)
        self.conn = dbus.bus.BusConnection(self.bus.address)
        base = dict(os.environ, DISPLAY=self.display,
                    DBUS_SESSION_BUS_ADDRESS=self.bus.address, XDG_RUNTIME_DIR=runtime)
        self.panel_env = dict(base, HOME=self.home, XDG_CONFIG_HOME=panel_cfg,
                              QT_QPA_PLATFORM="xcb")
        self.helper_env = dict(base, VKCH_CONFIG_DIR=self.cfg, HOME=self.home,
                               XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                               PATH=self.bin + ":" + os.environ.get("PATH", ""),
                               VKCH_ALLOW_LOCAL_UPSTREAM="1")
        self.panel = None
        self.panel_log = os.path.join(self.tmp, "panel.log")
        self.panel_output = None
        self.helper = None

    def tearDown(self):
        for p in (self.helper, self.panel):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if self.panel_output is not None:
            self.panel_output.close()
        self.conn.close()
        self.bus.close()
        self.xvfb.kill()
        self.xvfb.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- the panel ----

    def start_panel(self):
        if self.panel_output is None:
            self.panel_output = open(self.panel_log, "a")
        self.panel = subprocess.Popen(["lxqt-panel"], env=self.panel_env,
                                      stdin=subprocess.DEVNULL, stdout=self.panel_output,
                                      stderr=subprocess.STDOUT)
        # The plugin's host registers with its watcher once it is up.
        self.assertTrue(pump(self.host_registered, 30), "the panel's watcher never came up: "
                        + read(self.panel_log))

    def stop_panel(self):
        self.panel.terminate()
        self.assertTrue(pump(lambda: self.panel.poll() is not None, 15), "the panel did not end")
        self.assertTrue(pump(lambda: not self.conn.name_has_owner(WATCHER), 10))

    def watcher_get(self, prop):
        try:
            watcher = self.conn.get_object(WATCHER, "/StatusNotifierWatcher", introspect=False)
            return watcher.Get(WATCHER, prop, dbus_interface=PROPS)
        except dbus.DBusException:
            return None

    def host_registered(self):
        return bool(self.watcher_get("IsStatusNotifierHostRegistered"))

    def item_listed(self):
        """The panel's watcher lists this helper's item."""
        name = "org.kde.StatusNotifierItem-%d-1" % self.helper.pid
        return any(str(s).split("/")[0] == name
                   for s in self.watcher_get("RegisteredStatusNotifierItems") or [])

    def xdotool(self, *args):
        r = subprocess.run(["xdotool", *args], env=self.panel_env, capture_output=True,
                           text=True, timeout=30, stdin=subprocess.DEVNULL)
        return r.stdout.strip() if r.returncode == 0 else ""

    def panel_windows(self):
        """The panel's visible windows: its bar first, then any open menu."""
        ids = self.xdotool("search", "--onlyvisible", "--classname", "lxqt-panel").split()
        bars = [w for w in ids if self.xdotool("getwindowname", w) == "LXQt Panel"]
        return bars + [w for w in ids if w not in bars]

    def geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        return {k: int(v) for k, v in (line.split("=") for line in out.splitlines())
                if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def grab(self, wid):
        """The window's pixels, or None when it is gone."""
        r = subprocess.run(
            ["import", "-display", self.display, "-window", wid, "-depth", "8", "ppm:-"],
            capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        return ppm_pixels(r.stdout) if r.returncode == 0 and r.stdout else None

    def shown_icon(self):
        """The icon's middle in screen coordinates once the panel draws it, else None."""
        windows = self.panel_windows()
        image = self.grab(windows[0]) if windows else None
        box = icon_box(image) if image else None
        if box is None:
            return None
        g = self.geometry(windows[0])
        return g["X"] + (box[0] + box[2]) // 2, g["Y"] + (box[1] + box[3]) // 2

    def screenshot(self, name, width=None, height=None):
        """The screen, or its top left corner of width by height, as the PNG name."""
        if ARTEFACTS:
            os.makedirs(ARTEFACTS, exist_ok=True)
            path = os.path.join(ARTEFACTS, name)
            crop = ["-crop", "%dx%d+0+0" % (width, height)] if width else []
            subprocess.run(["import", "-display", self.display, "-window", "root", *crop,
                            "-strip", path], timeout=60, **QUIET)
            print("screenshot:", path, flush=True)

    # ---- the helper ----

    def start_helper(self):
        self.helper = subprocess.Popen([HELPER, "--background"], env=self.helper_env, **QUIET)
        self.assertTrue(pump(lambda: read_state(self.cfg) is not None, 20), "no state.json")
        self.service = "org.kde.StatusNotifierItem-%d-1" % self.helper.pid

    def log(self):
        return read(os.path.join(self.cfg, "helper.log"))

    def set_upstream(self, kind):
        st = read_state(self.cfg)
        req = urllib.request.Request(
            "http://127.0.0.1:%d/api/upstream" % st["controlPort"], method="POST",
            data=json.dumps({"type": kind, "host": "127.0.0.1", "port": 9}).encode(),
            headers={"X-VK-Token": st["token"], "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(r.status, 200)

    def expect_stopped_once(self):
        self.assertEqual(self.helper.wait(timeout=15), 0)
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "state.json")))
        self.assertEqual(self.log().count(" stopped\n"), 1, self.log())

    # ---- the cases ----

    def test_the_menu_stays_open_while_the_status_changes(self):
        self.start_panel()
        self.start_helper()
        self.assertTrue(pump(self.item_listed, 20), "the panel's watcher does not list the item")
        icon = self.shown_icon_within(20)
        self.screenshot("panel-icon.png")
        signals = watch_menu(self.conn, self.service)
        layout = self.conn.get_object(self.service, "/MenuBar", introspect=False)
        revision = layout.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)[0]

        # A left click opens the status page; the page opener here only records it.
        self.xdotool("mousemove", str(icon[0]), str(icon[1]), "click", "1")
        self.assertTrue(pump(lambda: "/open?c=" in read(self.opened), 10), "no page opened")

        # A right click opens the menu, which the panel builds from the item's layout.
        self.xdotool("mousemove", str(icon[0]), str(icon[1]), "click", "3")
        self.assertTrue(pump(lambda: len(self.panel_windows()) > 1, 10), "no menu opened")
        menu = self.panel_windows()[1]

        # Each change of the status line reaches the open menu as a new label. A host told
        # that the layout changed would rebuild the menu and close it; the second change
        # comes a refresh after the first, long after such a rebuild.
        for kind, line in (("socks5", "Running: SOCKS5, 0 open"),
                           ("http", "Running: HTTP, 0 open")):
            before = self.grab(menu)
            self.assertIsNotNone(before, "the menu closed before %r" % line)
            self.set_upstream(kind)
            self.assertTrue(pump(lambda: {"label": line} in announced(signals, 2), 10), signals)
            pump(lambda: self.grab(menu) != before, 10)
            self.assertIn(menu, self.panel_windows()[1:], "the open menu closed at %r" % line)
        self.screenshot("panel-menu.png")
        # Only the icon and its open menu, small enough for the README.
        g = self.geometry(menu)
        if g:
            self.screenshot("panel-menu-small.png", g["X"] + g["WIDTH"] + 8,
                            g["Y"] + g["HEIGHT"] + 8)

        # Only labels changed: the layout keeps its revision, and no LayoutUpdated went out
        # (one sent with the updates would have arrived before this call's answer).
        self.assertEqual(
            layout.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)[0],
            revision)
        drain()
        self.assertEqual([m for m, _ in signals if m != "ItemsPropertiesUpdated"], [])

        # Up from no selection picks the lowest enabled entry, "Quit"; Return clicks it.
        self.xdotool("key", "--window", menu, "Up", "Return")
        self.expect_stopped_once()

    def test_a_helper_started_before_the_panel_gets_its_icon(self):
        self.start_helper()
        self.assertTrue(pump(lambda: NO_HOST in self.log(), 10), self.log())
        self.start_panel()
        self.assertTrue(pump(self.item_listed, 20), "the item was not registered: " + self.log())
        self.shown_icon_within(20)
        self.assertEqual(self.log().count(NO_HOST), 1, self.log())

        # A panel that restarts shows the icon again.
        self.stop_panel()
        self.start_panel()
        self.assertTrue(pump(self.item_listed, 20), "the item was not registered again")
        self.shown_icon_within(20)

        self.helper.send_signal(signal.SIGTERM)
        self.expect_stopped_once()

    def shown_icon_within(self, timeout):
        where = []
        pump(lambda: where.append(self.shown_icon()) or where[-1] is not None, timeout)
        self.assertIsNotNone(where[-1], "the panel draws no icon: " + read(self.panel_log))
        return where[-1]


if __name__ == "__main__":
    unittest.main(verbosity=2)
