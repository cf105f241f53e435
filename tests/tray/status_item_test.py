#!/usr/bin/env python3
"""The helper's status item on Linux, seen from a private session bus: this test is the
StatusNotifierWatcher and the host. It reads the item's properties and menu, clicks as a
panel would, and checks every stop cause ends the helper once.
Usage: status_item_test.py <helper executable>"""
import contextlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

import dbus
import dbus.service

from helper_files import read, read_state
from session_bus import SessionBus, announced, drain, plain, pump, watch_menu

HELPER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
# The program's version, from the build that made it (the one place it is set).
VERSION = os.environ["VKCH_VERSION"]
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"
NO_HOST = "tray: no status-item host yet; the icon appears when one starts"


class Watcher(dbus.service.Object):
    def __init__(self, conn):
        self.registered = []
        self.name = dbus.service.BusName(WATCHER, bus=conn)
        super().__init__(conn, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.registered.append((str(service), str(sender)))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass


def layout_rows(layout):
    """The menu's children as (id, {property: value}) with plain Python values."""
    _, root = layout
    rows = []
    for child in root[2]:
        cid, props, _ = child
        rows.append((int(cid), {str(k): plain(v) for k, v in props.items()}))
    return rows


EXPECTED_MENU = [
    (1, {"label": "Varnock Connect Helper", "enabled": False}),
    (2, None),  # the status line, checked on its own
    (7, {"type": "separator"}),
    (3, {"label": "Open status page", "enabled": True,
         "accessible-desc": "Show status and settings"}),
    (4, {"label": "Start when I log in", "enabled": True, "toggle-type": "checkmark",
         "accessible-desc": "Start the helper automatically", "toggle-state": 0}),
    (8, {"type": "separator"}),
    (5, {"label": "Quit", "enabled": True, "accessible-desc": "Stop the helper"}),
    (9, {"type": "separator"}),
    (6, {"label": "v" + VERSION, "enabled": False}),
]


class StatusItemTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vk-tray-")
        self.cfg = os.path.join(self.tmp, "cfg")
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        for d in (self.cfg, self.home, self.bin):
            os.makedirs(d)
        self.opened = os.path.join(self.tmp, "opened")
        # The page opener records the address instead of starting a browser.
        for name in ("xdg-open", "open"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write('#!/bin/sh\necho "$1" >> "%s"\n' % self.opened)
            os.chmod(path, 0o755)
        self.bus = SessionBus(self.tmp)
        self.address = self.bus.address
        self.conn = dbus.bus.BusConnection(self.address)
        self.helper = None

    def kill_helper(self):
        if self.helper and self.helper.poll() is None:
            self.helper.kill()
            self.helper.wait()

    def tearDown(self):
        self.kill_helper()
        self.conn.close()
        self.bus.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_helper(self, bus_address=None):
        env = dict(os.environ,
                   VKCH_CONFIG_DIR=self.cfg, HOME=self.home,
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   PATH=self.bin + ":" + os.environ.get("PATH", ""),
                   DBUS_SESSION_BUS_ADDRESS=bus_address or self.address,
                   VKCH_ALLOW_LOCAL_UPSTREAM="1")
        self.helper = subprocess.Popen([HELPER, "--background"], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.assertTrue(pump(lambda: self.state() is not None, 20), "no state.json")

    def state(self):
        return read_state(self.cfg)

    def log(self):
        return read(os.path.join(self.cfg, "helper.log"))

    def api(self, method, path, body=None, token=True):
        st = self.state()
        req = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (st["controlPort"], path), method=method,
            data=None if body is None else json.dumps(body).encode())
        if token:
            req.add_header("X-VK-Token", st["token"])
        req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def expect_stopped_once(self, pid_alive_name=None):
        self.assertEqual(self.helper.wait(timeout=15), 0)
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "state.json")))
        self.assertEqual(self.log().count(" stopped\n"), 1, self.log())
        if pid_alive_name:
            self.assertTrue(pump(lambda: not self.conn.name_has_owner(pid_alive_name), 5),
                            "the item's name stays on the bus")

    def registered_item(self, watcher):
        self.assertTrue(pump(lambda: watcher.registered, 15),
                        "the helper never registered: " + self.log())
        self.service = watcher.registered[-1][0]
        self.assertEqual(self.service, "org.kde.StatusNotifierItem-%d-1" % self.helper.pid)
        return self.conn.get_object(self.service, "/StatusNotifierItem", introspect=False)

    def menu_rows(self):
        menu = self.conn.get_object(self.service, "/MenuBar", introspect=False)
        return layout_rows(menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                          dbus_interface=MENU))

    def status_line(self):
        return dict(self.menu_rows())[2]["label"]

    def click(self, item_id):
        menu = self.conn.get_object(self.service, "/MenuBar", introspect=False)
        menu.Event(item_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU)

    def socks_through_proxy(self, port):
        """A SOCKS5 CONNECT through the local proxy to an upstream that refuses: the proxy
        records an upstream failure."""
        key = read(os.path.join(self.cfg, "local-access-key")).strip().encode()
        with socket.create_connection(("127.0.0.1", self.state()["proxyPort"]), 10) as s:
            s.sendall(b"\x05\x01\x02")
            self.assertEqual(s.recv(2), b"\x05\x02")
            s.sendall(b"\x01\x09vkconnect" + bytes([len(key)]) + key)
            self.assertEqual(s.recv(2), b"\x01\x00")
            host = b"example.com"
            s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + struct.pack(">H", 443))
            reply = s.recv(10)
            self.assertNotEqual(reply[1:2], b"\x00")

    def test_item_shows_the_menu_and_quits_from_it(self):
        watcher = Watcher(self.conn)
        self.start_helper()
        item = self.registered_item(watcher)

        props = item.GetAll(ITEM, dbus_interface=PROPS)
        self.assertEqual(props["Id"], "VarnockConnectHelper")
        self.assertEqual(props["Title"], "Varnock Connect Helper")
        self.assertEqual(props["Status"], "Active")
        self.assertEqual(props["Category"], "ApplicationStatus")
        self.assertEqual(bool(props["ItemIsMenu"]), False)
        self.assertEqual(props["Menu"], "/MenuBar")
        self.assertEqual(props["ToolTip"][2], "Varnock Connect Helper v" + VERSION)
        sizes = [(int(w), int(h)) for w, h, _ in props["IconPixmap"]]
        self.assertEqual(sizes, [(16, 16), (32, 32)])
        for w, h, data in props["IconPixmap"]:
            self.assertEqual(len(data), w * h * 4)
            middle = (h // 2 * w + w // 2) * 4
            alpha, red, green, blue = (int(b) for b in data[middle:middle + 4])
            self.assertEqual(alpha, 255, "the icon's middle is opaque")
            self.assertTrue(blue > red or (red, green, blue) == (255, 255, 255),
                            "blue disc or white chevron: %r" % ((alpha, red, green, blue),))

        menu = self.conn.get_object(self.service, "/MenuBar", introspect=False)
        self.assertEqual(int(menu.Get(MENU, "Version", dbus_interface=PROPS)), 3)
        self.assertTrue(pump(lambda: self.status_line() == "Waiting for a proxy from the extension",
                             5))
        rows = self.menu_rows()
        self.assertEqual([r[0] for r in rows], [r[0] for r in EXPECTED_MENU])
        for (rid, got), (_, want) in zip(rows, EXPECTED_MENU):
            if want is not None:
                self.assertEqual(got, want, "item %d" % rid)
        self.assertEqual(rows[1][1]["enabled"], False)
        self.assertEqual(menu.GetProperty(5, "label", dbus_interface=MENU), "Quit")
        self.assertEqual(menu.GetProperty(7, "type", dbus_interface=MENU), "separator")
        for item_id, name in ((5, "toggle-state"), (99, "label")):
            with self.assertRaises(dbus.DBusException):
                menu.GetProperty(item_id, name, dbus_interface=MENU)
        props = menu.GetGroupProperties([4, 6], ["label"], dbus_interface=MENU)
        self.assertEqual([(int(i), dict(p)) for i, p in props],
                         [(4, {"label": "Start when I log in"}), (6, {"label": "v" + VERSION})])

        # With an icon to open it from, the page's refusal points at the icon.
        status, body = self.api("GET", "/", token=False)
        self.assertEqual(status, 403)
        self.assertIn("from the tray icon", body)

        # A left click (Activate) opens the page.
        item.Activate(0, 0, dbus_interface=ITEM)
        st = self.state()
        # Through a one-time code: no browser command line carries the UI key.
        prefix = "http://127.0.0.1:%d/open?c=" % st["controlPort"]
        self.assertTrue(pump(lambda: prefix in read(self.opened), 10))
        self.assertNotIn(st["uiKey"], read(self.opened))

        # The check item writes the start-on-login entry and shows its mark.
        signals = watch_menu(self.conn, self.service)
        revision = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)[0]
        self.click(4)
        autostart = os.path.join(self.home, ".config", "autostart",
                                 "VarnockConnectHelper.desktop")
        self.assertTrue(pump(lambda: os.path.exists(autostart), 10))
        self.assertTrue(pump(lambda: dict(self.menu_rows())[4]["toggle-state"] == 1, 10))
        self.assertTrue(pump(lambda: any(p.get("toggle-state") == 1
                                         for p in announced(signals, 4)), 5),
                        "the mark went out in no ItemsPropertiesUpdated: %r" % signals)

        # The status line follows the proxy within a refresh.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            dead_port = closed.getsockname()[1]
        status, body = self.api("POST", "/api/upstream",
                                {"type": "socks5", "host": "127.0.0.1", "port": dead_port})
        self.assertEqual(status, 200, body)
        self.assertTrue(pump(lambda: self.status_line() == "Running: SOCKS5, 0 open", 8))
        self.socks_through_proxy(dead_port)
        self.assertTrue(pump(lambda: self.status_line().startswith("Upstream problem: "), 8),
                        self.status_line())
        self.assertTrue(pump(lambda: [p["label"] for p in announced(signals, 2)][-2:] == [
            "Running: SOCKS5, 0 open", self.status_line()], 5), signals)

        # Only labels and marks changed: the layout keeps its revision and no host is told
        # to reload the menu, which would close it under the user's pointer. A signal sent
        # along with those updates arrives before this call's answer.
        self.assertEqual(
            menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)[0],
            revision)
        drain()
        self.assertEqual([m for m, _ in signals if m != "ItemsPropertiesUpdated"], [])

        # Unknown ids and events are answered and change nothing.
        menu.Event(99, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU)
        self.click(1)
        self.assertIsNone(self.helper.poll())

        self.click(5)
        self.expect_stopped_once(self.service)

    def waiting_for_a_host(self):
        """The helper runs with no watcher on the bus: it says so once and keeps its name."""
        self.assertTrue(pump(lambda: NO_HOST in self.log(), 10), self.log())
        self.service = "org.kde.StatusNotifierItem-%d-1" % self.helper.pid
        self.assertTrue(self.conn.name_has_owner(self.service))

    def test_stop_causes(self):
        causes = [
            ("control API quit", lambda: self.assertEqual(self.api("POST", "/api/quit")[0], 200)),
            ("SIGHUP", lambda: self.helper.send_signal(signal.SIGHUP)),
            ("SIGTERM", lambda: self.helper.send_signal(signal.SIGTERM)),
            ("SIGINT", lambda: self.helper.send_signal(signal.SIGINT)),
        ]
        watcher = None
        for shown in (False, True):
            if shown:
                watcher = Watcher(self.conn)
            for name, stop in causes:
                with self.subTest(name, shown=shown):
                    # Each case starts afresh, even after one that failed.
                    self.kill_helper()
                    for f in ("state.json", "helper.log"):
                        with contextlib.suppress(FileNotFoundError):
                            os.remove(os.path.join(self.cfg, f))
                    if shown:
                        watcher.registered.clear()
                    self.start_helper()
                    if shown:
                        self.registered_item(watcher)
                    else:
                        self.waiting_for_a_host()
                    stop()
                    pump(lambda: self.helper.poll() is not None, 15)
                    self.expect_stopped_once(self.service)

    def test_a_restarted_watcher_gets_the_item_again(self):
        watcher = Watcher(self.conn)
        self.start_helper()
        self.registered_item(watcher)
        # The panel restarts: its watcher leaves the bus and comes back.
        watcher.remove_from_connection()
        del watcher.name
        self.conn.close()
        self.conn = dbus.bus.BusConnection(self.address)
        again = Watcher(self.conn)
        self.registered_item(again)
        self.click(5)
        self.expect_stopped_once()

    def test_a_watcher_that_starts_later_gets_the_item(self):
        # A helper started at log-in may come up before the panel.
        self.start_helper()
        self.waiting_for_a_host()
        status, body = self.api("GET", "/", token=False)
        self.assertEqual(status, 403)
        self.assertNotIn("tray", body)
        self.assertIn('"VarnockConnectHelper --open"', body)

        watcher = Watcher(self.conn)
        item = self.registered_item(watcher)
        self.assertEqual(item.Get(ITEM, "Id", dbus_interface=PROPS), "VarnockConnectHelper")
        self.assertIn("from the tray icon", self.api("GET", "/", token=False)[1])
        self.assertTrue(pump(lambda: "the icon is shown" in self.log(), 5), self.log())
        self.assertEqual(self.log().count(NO_HOST), 1, self.log())
        self.click(5)
        self.expect_stopped_once(self.service)

    def test_without_a_session_bus_the_helper_runs_without_a_tray(self):
        self.start_helper(bus_address="unix:path=" + os.path.join(self.tmp, "no-bus"))
        status, body = self.api("GET", "/", token=False)
        self.assertEqual(status, 403)
        self.assertIn('"VarnockConnectHelper --open"', body)
        self.assertEqual(self.api("POST", "/api/quit")[0], 200)
        self.expect_stopped_once()
        self.assertNotIn("tray", self.log())


if __name__ == "__main__":
    if HELPER is None:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
