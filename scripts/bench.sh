#!/usr/bin/env bash
# Builds the host preset (or the folder in KORVI_BENCH_BUILD) and runs the
# measurements of docs/performance.md: the ARM image's sizes and their
# bound, the guest instructions of the hot paths beside the least, events
# per second on both images, and the Google Benchmark hot paths. Arguments
# go to korvi_bench (for example --benchmark_filter=RotateCSMs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
build="${KORVI_BENCH_BUILD:-build/host}"
if [ "$build" = build/host ]; then
  cmake --preset host > /dev/null
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
fi
if ! cmake --build "$build" -j"$(nproc)" --target korvi_arm_image korvi_image korvi-insns korvi-throughput korvi_bench \
    > "$build/bench-build.log" 2>&1; then
  tail -n 40 "$build/bench-build.log" >&2
  echo "bench.sh: the build failed (whole log: $build/bench-build.log)" >&2
  exit 1
fi

echo "== machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "== image size"
ctest --test-dir "$build" -R '^image_size' --output-on-failure -V | grep -E -- '--  |ARM image|Passed|Failed'
echo "== guest instructions"
"$build/bench/korvi-insns"
echo "== simulator throughput"
"$build/bench/korvi-throughput"
echo "== hot paths (Google Benchmark)"
"$build/bench/korvi_bench" "$@"
