#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, 32-bit, ASan and UBSan)
# and runs each from its seed corpus in fuzz/corpus (arm_image_fuzz: the ARM
# image of the build, in build/fuzz/arm-seed) for a bounded time (seconds,
# default 25). New inputs go to build/fuzz/work, inputs that fail
# to build/fuzz/artifacts; any failure ends the script with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-25}"
cmake --preset fuzz
cmake --build --preset fuzz
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=2}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p build/fuzz/artifacts
for target in config csmlist marker arm_image; do
  corpus="fuzz/corpus/$target"
  [ "$target" = arm_image ] && corpus="build/fuzz/arm-seed"
  work="build/fuzz/work/$target"
  rm -rf "$work"
  mkdir -p "$work"
  echo "== ${target}_fuzz for ${seconds} s"
  status=0
  build/fuzz/fuzz/${target}_fuzz -max_total_time="$seconds" -max_len=40000 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/${target}-" "$work" "$corpus" > "$work.log" 2>&1 || status=$?
  grep -E '^(stat::|INFO: Seed|#[0-9]+ *DONE)|ERROR|SUMMARY|korvi fuzz target|Test unit written' "$work.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$work.log" >&2
    echo "${target}_fuzz failed (status $status); the input is in build/fuzz/artifacts" >&2
    exit 1
  fi
done
echo "libFuzzer targets config_fuzz, csmlist_fuzz, marker_fuzz and arm_image_fuzz ran clean for ${seconds} s each"
