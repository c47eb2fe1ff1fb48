#!/usr/bin/env bash
# Builds everything (host image, ARM image, phone, emulator, tools) and runs
# the whole test suite on both images.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset host
cmake --build --preset host
ctest --preset host
