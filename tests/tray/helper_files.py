"""What the tray tests read from a helper's config directory."""
import json
import os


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
