#!/usr/bin/env bash
# Renders the storyboards of a scenario that fails late and of one that holds,
# takes a screenshot of each in headless Chromium at 1280x800 (the first
# screen of a 1280-pixel-wide window) and checks that the verdict is in it:
# the verdict's banner, in its own colour, at the top of the screenshot.
#
#   scripts/storyboard-check.sh [KORVI_PHONE [OUT_DIR]]
#
# KORVI_PHONE defaults to the host build's; OUT_DIR (default: a fresh
# temporary folder) keeps the scenarios, the pages and the screenshots for a
# look. Exit status 0 when both verdicts are in their first screen, 1 when
# not, 77 when no Chromium is installed (ctest counts that as skipped).
set -euo pipefail
cd "$(dirname "$0")/.."
phone=${1:-build/host/tools/korvi-phone/korvi-phone}
out=${2:-}
if [ -z "$out" ]; then
  out=$(mktemp -d "${TMPDIR:-/tmp}/korvi-storyboard-XXXXXX")
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo "storyboard-check: no chromium installed (scripts/bootstrap.sh installs it); skipped"
  exit 77
fi
python=$(command -v python3 || true)
if [ -z "$python" ]; then
  echo "storyboard-check: no python3 installed (scripts/bootstrap.sh installs it); skipped"
  exit 77
fi

# A run of twenty-odd steps whose failures come late: the page is long, and
# its failing steps lie far below the first screen.
cat >"$out/fails.scn" <<'EOF'
# Five applications, two of them named by the CSM list file.
app Notes marker "Notes"
app Browser
app Player
app Clock
app Radio
csmlist Browser "Web browser"
csmlist Player "Media player with a name far too long for the phone's screen"
install
expect loaded
hold ENTER
expect header "Korvi2.0: 6 dialogs"
expect selected 1
press DOWN
press ENTER
expect top Player
hold ENTER
press LSK
expect top idle
hold ENTER
press RSK
expect top idle
config "Red button mode" "Hide all tasks"
expect popup "Korvi config updated!"
hold ENTER
# On purpose: item 3 is named otherwise.
expect items "IDLE Screen" * * "Media player" "Web browser" "Notes"
press RSK
press RED
# On purpose: the red key hid every task.
expect top Radio
EOF
cat >"$out/holds.scn" <<'EOF'
app A marker "Alpha"
app B marker "Beta"
install
hold ENTER
expect items "Beta" "Alpha" "IDLE Screen"
press ENTER
expect top A
EOF

status=0
"$phone" --script "$out/fails.scn" --html "$out/fails.html" >"$out/fails.out" 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
  echo "storyboard-check: the failing scenario exited $status, not 1:"; cat "$out/fails.out"; exit 1
fi
"$phone" --script "$out/holds.scn" --html "$out/holds.html" >"$out/holds.out" 2>&1 || {
  echo "storyboard-check: the scenario that holds did not:"; cat "$out/holds.out"; exit 1
}

shoot() {  # PAGE PNG
  local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --hide-scrollbars
    --user-data-dir="$out/profile-$(basename "$2" .png)" --window-size=1280,800 --screenshot="$2")
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  rm -f "$2"
  timeout 60 "$chromium" "${flags[@]}" "file://$1" >"$2.log" 2>&1 || true
  if [ ! -s "$2" ]; then
    echo "storyboard-check: chromium made no screenshot of $1:"; tail -5 "$2.log"; exit 1
  fi
}
shoot "$out/fails.html" "$out/fails.png"
shoot "$out/holds.html" "$out/holds.png"

# The verdict's banner is a band of its colour (#a4161a: failed, #1a7f37:
# all held) from the top of the screenshot: at least 60 rows whose 20 pixels
# at either edge (the banner's padding, no text) all have that colour. The
# PNG is read with the standard library alone.
"$python" - "$out/fails.png" a4161a "$out/holds.png" 1a7f37 <<'EOF'
import struct, sys, zlib

def rows(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', path + ': not a PNG file'
    pos, idat, head = 8, b'', None
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b'IHDR':
            head = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        pos += 12 + n
    width, height, depth, colour, _, _, interlace = head
    assert depth == 8 and colour in (2, 6) and interlace == 0, path + ': an unexpected PNG format'
    bpp = 3 if colour == 2 else 4
    raw, stride, prev = zlib.decompress(idat), width * bpp, bytearray(width * bpp)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], (prev[i - bpp] if i >= bpp else 0)
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        yield width, height, y, [tuple(line[x * bpp:x * bpp + 3]) for x in range(width)]
        prev = line

ok = True
for path, hex_colour in zip(sys.argv[1::2], sys.argv[2::2]):
    want = tuple(bytes.fromhex(hex_colour))
    band = []
    for width, height, y, pixels in rows(path):
        if (width, height) != (1280, 800):
            print(f'{path}: {width}x{height}, not 1280x800'); ok = False; break
        if all(p == want for p in pixels[:20] + pixels[-20:]) and len(band) == y:
            band.append(y)
        else:
            break
    if len(band) < 60:
        print(f'{path}: no verdict banner of #{hex_colour} at the top of the first screen'
              f' ({len(band)} rows from row {band[0] if band else "-"})')
        ok = False
    else:
        print(f'{path}: verdict banner #{hex_colour}, rows {band[0]} to {band[-1]} of the first screen')
sys.exit(0 if ok else 1)
EOF

# The page says what the banner shows: how many failed, with links to the
# failing steps, and those steps exist and are marked.
page=$out/fails.html
grep -q '<div class="big">✗ 2 failed</div>' "$page" || { echo "storyboard-check: no verdict \"2 failed\" in $page"; exit 1; }
for target in $(grep -o '<li><a href="#step[0-9]*"' "$page" | grep -o 'step[0-9]*' | sort -u); do
  grep -q "<section class=\"step failed\" id=\"$target\">" "$page" ||
    { echo "storyboard-check: the verdict links to $target, which is no failing step"; exit 1; }
done
grep -q '<tr class="differs"><td>3 ≠</td>' "$page" ||
  { echo "storyboard-check: the items that differ are not marked in $page"; exit 1; }
grep -q '<div class="big">✓ All held</div>' "$out/holds.html" ||
  { echo "storyboard-check: no verdict \"All held\" in $out/holds.html"; exit 1; }
echo "storyboard-check: both verdicts are in their first screen ($out)"
