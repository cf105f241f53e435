#!/usr/bin/env python3
"""Draws the product's logo and tray icon (a white "V" chevron over a blue disc with a
small link node) and writes resources/logo.png (128x128 RGBA) and resources/icon.ico
(16x16 and 32x32, each a 32-bit RGBA PNG) for the tray; resources/app.ico (16 to 256
pixels) for the executable, the shortcut and the uninstall entry; and the hicolor theme
sizes under resources/icons/ for the Linux launcher. Pure Python, deterministic output."""
import math
import os
import struct
import zlib

def png(width, height, pixels):
    raw = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))

def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))

def draw(size):
    ss = 4  # supersampling per axis
    out = []
    for y in range(size):
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    u = (x + (sx + 0.5) / ss) / size
                    v = (y + (sy + 0.5) / ss) / size
                    r = math.hypot(u - 0.5, v - 0.5)
                    if r > 0.48:
                        continue
                    t = (u + v) / 2  # 135-degree gradient from deep navy to blue
                    col = [0x02 + (0x1e - 0x02) * t, 0x02 + (0x3a - 0x02) * t, 0x7d + (0x8a - 0x7d) * t]
                    w = 0.085
                    d = min(seg_dist(u, v, 0.27, 0.30, 0.5, 0.74), seg_dist(u, v, 0.5, 0.74, 0.73, 0.30))
                    if d < w:
                        col = [255, 255, 255]
                    if math.hypot(u - 0.73, v - 0.30) < 0.095:
                        col = [0x5e, 0xea, 0xd4]
                    acc[0] += col[0]; acc[1] += col[1]; acc[2] += col[2]; acc[3] += 255
            n = ss * ss
            a = acc[3] / n
            if a > 0:
                cover = acc[3] / 255
                out += [round(acc[0] / cover), round(acc[1] / cover), round(acc[2] / cover), round(a)]
            else:
                out += [0, 0, 0, 0]
    return png(size, size, out)

def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
with open(os.path.join(here, "logo.png"), "wb") as f:
    f.write(draw(128))
with open(os.path.join(here, "icon.ico"), "wb") as f:
    f.write(ico([(16, draw(16)), (32, draw(32))]))
with open(os.path.join(here, "app.ico"), "wb") as f:
    f.write(ico([(n, draw(n)) for n in (16, 24, 32, 48, 64, 256)]))
os.makedirs(os.path.join(here, "icons"), exist_ok=True)
for n in (16, 22, 24, 32, 48, 64, 128, 256):
    with open(os.path.join(here, "icons", "%dx%d.png" % (n, n)), "wb") as f:
        f.write(draw(n))
