"""What the tray and Wine test scripts read from a helper's config directory, and the checks
the Wine scripts share."""
import json
import os
import time

failures = []


def check(cond, what):
    """Prints the outcome of one check, and remembers a failure."""
    print(("ok:   " if cond else "FAIL: ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def eventually(pred, timeout):
    """pred's first true value within timeout seconds, else its value at the end."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


def record_xdg_open(tmp):
    """A folder for the front of PATH whose xdg-open records each address it is given in a
    file instead of opening a browser (Wine hands web addresses to the host's xdg-open):
    (that folder, the file)."""
    fakebin = os.path.join(tmp, "bin")
    os.makedirs(fakebin)
    opened = os.path.join(tmp, "opened")
    with open(os.path.join(fakebin, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\necho "$1" >> "%s"\n' % opened)
    os.chmod(os.path.join(fakebin, "xdg-open"), 0o755)
    return fakebin, opened


def winpath(p):
    """The Wine path (drive Z:) of a host path."""
    return "Z:" + p.replace("/", "\\")


def read(path):
    """The file's text, or "" when it cannot be read (yet)."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def read_state(cfg):
    """The helper's state.json once it names a control port, else None."""
    try:
        s = json.loads(read(os.path.join(cfg, "state.json")))
    except ValueError:
        return None
    return s if isinstance(s, dict) and s.get("controlPort") else None
