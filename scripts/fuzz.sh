#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, 32-bit, ASan and UBSan)
# and runs each of them:
#
#   scripts/fuzz.sh [SECONDS]            explores from a random seed for SECONDS
#                                        per target (default 25)
#   scripts/fuzz.sh --runs N [--seed S]  N inputs per target from seed S
#                                        (default 1): the same inputs on any
#                                        machine, however fast (what CI runs)
#
# Before either, each target runs once over the inputs that once made it
# fail (fuzz/regressions/TARGET/). Each target starts from its seed corpus in
# fuzz/corpus (arm_image_fuzz: the ARM image of the build, in
# build/fuzz/arm-seed); new inputs go to build/fuzz/work, inputs that fail to
# build/fuzz/artifacts; any failure ends the script with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh [SECONDS] | --runs N [--seed S]" >&2
  exit 2
}
number() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -gt 0 ] || usage; }

seconds=25 runs="" seed=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) [ $# -ge 2 ] || usage; number "$2"; runs="$2"; shift 2 ;;
    --seed) [ $# -ge 2 ] || usage; number "$2"; seed="$2"; shift 2 ;;
    -*) usage ;;
    *) number "$1"; seconds="$1"; shift ;;
  esac
done
[ -n "$seed" ] && [ -z "$runs" ] && usage
if [ -n "$runs" ]; then
  budget=(-runs="$runs" -seed="${seed:-1}")
  what="$runs inputs each from seed ${seed:-1}"
else
  budget=(-max_total_time="$seconds")
  what="$seconds s each"
fi

cmake --preset fuzz
cmake --build --preset fuzz
# A smaller quarantine than ASan's 256 MB keeps the 32-bit address space of a
# long run (phone after phone, each with its emulator) from filling up.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:malloc_context_size=2:quarantine_size_mb=64}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p build/fuzz/artifacts

# fail TARGET LOG STATUS: the end of the log and which input to look at.
fail() {
  tail -n 40 "$2" >&2
  echo "${1}_fuzz failed (status $3); the input is in build/fuzz/artifacts" >&2
  exit 1
}

for target in config csmlist marker arm_image; do
  binary="build/fuzz/fuzz/${target}_fuzz"
  # A hang of the phone is what the time-out is for; a broken ARM image that
  # makes every call of its session run the guest to its step budget or its
  # stack's end takes up to 20 s under the sanitizers, and is no hang.
  timeout=20
  [ "$target" = arm_image ] && timeout=60
  work="build/fuzz/work/$target"
  rm -rf "$work"
  mkdir -p "$work"
  mapfile -t regressions < <(find "fuzz/regressions/$target" -type f 2>/dev/null | sort)
  if [ "${#regressions[@]}" -gt 0 ]; then
    echo "== ${target}_fuzz on its ${#regressions[@]} regression input(s)"
    status=0
    "$binary" -timeout="$timeout" -artifact_prefix="build/fuzz/artifacts/${target}-" "${regressions[@]}" \
      > "$work.regressions.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "$target" "$work.regressions.log" "$status"
  fi
  corpus="fuzz/corpus/$target"
  [ "$target" = arm_image ] && corpus="build/fuzz/arm-seed"
  echo "== ${target}_fuzz for $what"
  status=0
  "$binary" "${budget[@]}" -max_len=40000 -timeout="$timeout" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/${target}-" "$work" "$corpus" > "$work.log" 2>&1 || status=$?
  grep -E '^(stat::|INFO: Seed|#[0-9]+[[:space:]]+DONE)|ERROR|SUMMARY|korvi fuzz target|Test unit written' "$work.log" || true
  [ "$status" -eq 0 ] || fail "$target" "$work.log" "$status"
done
echo "libFuzzer targets config_fuzz, csmlist_fuzz, marker_fuzz and arm_image_fuzz ran clean for $what"
