"""A private session bus for the Linux tray tests, the GLib loop that runs beside it, and
what the tests read from the item's menu signals."""
import os
import subprocess
import time

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

# The bus knows no activatable services, so nothing on this machine can stand in for the
# watcher that a test plays, brings with a panel, or leaves out.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SessionBus:
    """A dbus-daemon with its socket in tmp; close() ends it."""

    def __init__(self, tmp):
        conf = os.path.join(tmp, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONFIG % tmp)
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address.startswith("unix:"):
            self.close()
            raise RuntimeError("dbus-daemon gave no address: %r" % self.address)

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


def pump(pred, timeout=10.0):
    """Runs the GLib loop (which answers calls and delivers signals) until pred() holds."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        while ctx.iteration(False):
            pass
        if pred():
            return True
        time.sleep(0.01)
    return pred()


def drain():
    """Dispatches what the connections have received so far."""
    ctx = GLib.MainContext.default()
    while ctx.iteration(False):
        pass


def plain(v):
    """A D-Bus value as the plain Python value it stands for."""
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Int64)):
        return int(v)
    if isinstance(v, dbus.String):
        return str(v)
    return v


def watch_menu(conn, service):
    """Every signal of the item's menu from now on, as (member, args)."""
    seen = []
    conn.add_signal_receiver(lambda *a, member: seen.append((member, a)), None,
                             "com.canonical.dbusmenu", service, "/MenuBar",
                             member_keyword="member")
    return seen


def announced(seen, item_id):
    """The properties that the recorded ItemsPropertiesUpdated signals gave item_id."""
    out = []
    for member, args in seen:
        if member == "ItemsPropertiesUpdated":
            out += [{str(k): plain(v) for k, v in props.items()}
                    for iid, props in args[0] if int(iid) == item_id]
    return out
