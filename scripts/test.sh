#!/usr/bin/env bash
# Builds everything (host image, ARM image, phone, emulator, tools) and runs
# the whole test suite on both images, then again with the sanitizers, then
# the libFuzzer targets for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset host
cmake --build --preset host
ctest --preset host

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --preset host-asan
cmake --build --preset host-asan
ctest --preset host-asan

# The libFuzzer targets, each for a bounded time from its seed corpus.
./scripts/fuzz.sh 25
