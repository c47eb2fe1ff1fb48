#!/usr/bin/env bash
# Builds everything (host image, ARM image, phone, emulator, tools) and runs
# the whole test suite on both images, the web build's suite (every scenario
# on the WebAssembly module under Node.js, the page in headless Chromium),
# the libFuzzer targets for a bounded time, then the whole suite again with
# the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset host
cmake --build --preset host
ctest --preset host

# The web build: the image for wasm32 in one module with the phone.
cmake --preset web
cmake --build --preset web
ctest --preset web

# The libFuzzer targets, each for a bounded time from its seed corpus.
./scripts/fuzz.sh 25

# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --preset host-asan
cmake --build --preset host-asan
ctest --preset host-asan
