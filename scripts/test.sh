#!/usr/bin/env bash
# Builds everything (host image, ARM image, phone, emulator, tools) and runs
# the whole test suite on both images, the web build's suite (every scenario
# on the WebAssembly module under Node.js, the page in headless Chromium),
# the libFuzzer targets on a fixed, seeded set of inputs, then the whole
# suite again with the sanitizers.
#
# Each stage prints its name before it starts; every stage runs even when an
# earlier one failed, and the script ends with one line per stage (its result,
# its time, the test count where it has one) and a non-zero status when any
# stage failed. Each stage's whole output is also kept in build/test-logs/.
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/bootstrap.sh || { echo "test.sh: installing the packages failed" >&2; exit 1; }

logs=build/test-logs
mkdir -p "$logs"
summary=()
failed=0

# stage NAME COMMAND...: runs the command as one stage of the test command.
stage() {
  local name="$1"; shift
  local log="$logs/${name// /-}.log"
  local start=$SECONDS
  echo
  echo "==== stage: $name"
  "$@" 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  local took=$((SECONDS - start))
  # ctest's own count, when the stage ran ctest ("100% tests passed, 0 tests
  # failed out of 508"); the last one is the stage's.
  local count
  count=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
  local result="passed"
  if [ "$status" -ne 0 ]; then
    result="FAILED (status $status)"
    failed=1
  fi
  summary+=("$(printf '%-16s %-20s %5d s  %s' "$name" "$result" "$took" "$count")")
}

host_suite() {
  cmake --preset host && cmake --build --preset host && ctest --preset host
}
web_suite() {
  cmake --preset web && cmake --build --preset web && ctest --preset web
}
asan_suite() {
  cmake --preset host-asan && cmake --build --preset host-asan && ctest --preset host-asan
}

stage "host suite" host_suite
# A fixed, seeded sample of mutants of the image: the stage fails if the suite lets one survive (docs/mutation.md).
stage "mutation sample" ./scripts/mutate.sh --sample 10 --seed 62 --jobs 4 --out build/mutate-sample
# The web build: the image for wasm32 in one module with the phone.
stage "web suite" web_suite
# The libFuzzer targets, each on the inputs that once made it fail, then on a
# fixed number of inputs from a fixed seed (random exploration, which finds
# new failures at random times, is scripts/fuzz.sh SECONDS; what it finds goes
# to fuzz/regressions/).
stage "fuzzing" ./scripts/fuzz.sh --runs 2000 --seed 1
# The same suite with AddressSanitizer and UndefinedBehaviorSanitizer.
stage "sanitized suite" asan_suite

echo
echo "==== summary (logs in $logs)"
for line in "${summary[@]}"; do
  echo "  $line"
done
echo "  all stages took $((SECONDS / 60)) min $((SECONDS % 60)) s"
if [ "$failed" -ne 0 ]; then
  echo "test.sh: a stage failed"
  exit 1
fi
echo "test.sh: every stage passed"
