#!/usr/bin/env bash
# Mutation testing of the image (tools/mutate, docs/mutation.md): configures
# the host build when it is not, then builds and runs every mutant, or the
# ones the options pick. `scripts/mutate.sh --help` lists the options.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ " $* " != *" --list "* && " $* " != *" --help "* && " $* " != *" -h "* ]]; then
  [[ -f build/host/CMakeCache.txt ]] || cmake --preset host >/dev/null
fi
exec python3 tools/mutate/mutate.py "$@"
