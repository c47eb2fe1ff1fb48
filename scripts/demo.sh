#!/usr/bin/env bash
# Builds Korvi and runs korvi-phone on its built-in demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset host >/dev/null
cmake --build --preset host --target korvi-phone >/dev/null
exec ./build/host/tools/korvi-phone/korvi-phone "$@"
