#!/usr/bin/env bash
# Builds the page of the simulated phone (preset "web": Korvi and the phone
# as one WebAssembly module) and serves it on 127.0.0.1 with Python's
# http.server, printing the address. The port is the argument (default 8000;
# 0 takes a free one). The page needs nothing but its folder, build/web/site.
set -euo pipefail
cd "$(dirname "$0")/.."
port="${1:-8000}"
if [ $# -gt 1 ] || ! [[ "$port" =~ ^[0-9]{1,5}$ ]] || [ "$port" -gt 65535 ]; then
  echo "usage: scripts/web.sh [PORT]   (PORT from 0 to 65535, default 8000)" >&2
  exit 2
fi
./scripts/bootstrap.sh
cmake --preset web > /dev/null
mkdir -p build/web
if ! cmake --build --preset web --target korvi_web korvi_web_page > build/web/web-build.log 2>&1; then
  tail -n 40 build/web/web-build.log >&2
  echo "web.sh: the build failed (whole log: build/web/web-build.log)" >&2
  exit 1
fi
exec python3 - "$port" build/web/site <<'PY'
import functools
import http.server
import sys

port, site = int(sys.argv[1]), sys.argv[2]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=site)
try:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
except OSError as e:
    sys.exit(f"web.sh: cannot serve on 127.0.0.1:{port}: {e.strerror}")
print(f"Korvi on the simulated phone: http://127.0.0.1:{server.server_port}/  (Ctrl-C stops it)", flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    print()
PY
