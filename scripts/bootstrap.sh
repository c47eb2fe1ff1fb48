#!/usr/bin/env bash
# Installs every Debian package the build, the tools and the tests need.
# Idempotent and quick when everything is there already.
set -euo pipefail

packages=(
  cmake make pkg-config g++ gcc g++-multilib
  googletest
  gcc-arm-none-eabi binutils-arm-none-eabi
  libunicorn-dev:i386 libelf-dev:i386
  libncurses-dev:i386 libcli11-dev
  libbenchmark-dev:i386
  lib32asan8 lib32ubsan1 clang libclang-rt-14-dev
  chromium fonts-dejavu-core python3  # the storyboard check: a headless screenshot, read back
  emscripten  # the web build
  time  # scripts/soak.sh: time and peak memory of each run
)
# Node.js runs the web build and its tests: Debian's, unless a node is on
# the PATH already.
command -v node > /dev/null || packages+=(nodejs)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
