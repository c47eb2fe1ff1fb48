#!/usr/bin/env bash
# Instruction coverage of the ARM image: builds the host preset (both images)
# if needed, runs the whole host suite with the emulator recording every
# instruction of the ARM image that executes (KORVI_ARM_COVERAGE), then
# writes the report, per function, with every range never run and its source
# lines, to build/host/coverage/arm-coverage.txt and prints the total.
# Extra arguments go to ctest (e.g. -R scenario to measure the scenarios alone).
# Exit status: 0, or non-zero when the build, a test or the report failed
# (the report is still written when only tests failed).
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh || { echo "coverage.sh: installing the packages failed" >&2; exit 1; }
cmake --preset host > /dev/null && cmake --build --preset host > /dev/null ||
  { echo "coverage.sh: the build failed (run cmake --build --preset host to see why)" >&2; exit 1; }

out=build/host/coverage
mkdir -p "$out"
bits="$PWD/$out/arm-coverage.bits"
# Only this run's bitmaps count.
rm -f "$bits" "$bits.lock"
status=0
KORVI_ARM_COVERAGE="$bits" ctest --preset host "$@" > "$out/ctest.log" 2>&1 || status=$?
grep -E '^[0-9]+% tests passed|tests failed out of|^Total Test time' "$out/ctest.log" || true
if [ "$status" -ne 0 ]; then
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess|Not Run)' "$out/ctest.log" >&2 || true
  echo "coverage.sh: the suite failed (status $status; $out/ctest.log has its output)" >&2
fi
python3 scripts/arm_coverage.py --elf build/host/arm-image/korvi.elf --bits "$bits" \
  --out "$out/arm-coverage.txt" || exit 1
exit "$status"
