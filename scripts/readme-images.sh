#!/usr/bin/env bash
# The README's pictures, from the screenshots the tests leave in a build tree: the status
# page's activity card during a download (PageInBrowser.PicturesMoveDuringADownload in
# tests/control/page_browser_test.cpp, page-screenshots/) and the tray's open menu
# (tests/tray/panel_test.py, tray-screenshots/). Cut to what they show and reduced to a small
# palette, so that each stays a few kilobytes; written to docs/.
#
# Usage: scripts/readme-images.sh [build tree, default build/debug]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build/debug}
page=$tree/page-screenshots/status-page-light.png
menu=$tree/tray-screenshots/panel-menu-small.png
for f in "$page" "$menu"; do
    [ -f "$f" ] || { echo "no $f: run the tests that make it first" >&2; exit 1; }
done
mkdir -p docs

# The activity card: the second white card from the top (the first is the status card),
# found down a column of pixels in the cards' padding.
geometry=$(convert "$page" -depth 8 ppm:- | python3 -c '
import sys
data = sys.stdin.buffer.read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace():
        pos += 1
    end = pos
    while not data[end:end + 1].isspace():
        end += 1
    fields.append(data[pos:end])
    pos = end
w, h = int(fields[1]), int(fields[2])
px = data[pos + 1:]
x = 24  # inside the left padding of the cards, where nothing is drawn
white = [px[(y * w + x) * 3:(y * w + x) * 3 + 3] == b"\xff\xff\xff" for y in range(h)]
runs, start = [], None
for y, on in enumerate(white + [False]):
    if on and start is None:
        start = y
    elif not on and start is not None:
        if y - start > 40:
            runs.append((start, y))
        start = None
if len(runs) < 2:
    sys.exit("no activity card in the screenshot")
top, bottom = runs[1]
top, bottom = max(0, top - 12), min(h, bottom + 12)
print("%dx%d+0+%d" % (w, bottom - top, top))
')
convert "$page" -crop "$geometry" +repage -strip +dither -colors 64 PNG8:docs/status-page.png
convert "$menu" -strip +dither -colors 32 PNG8:docs/tray-menu.png
ls -l docs/status-page.png docs/tray-menu.png
