#!/usr/bin/env bash
# Load test of the simulated phone, not part of CI: a scenario with many
# open applications and thousands of switches (a long press of Enter, then
# Enter: the task list's second task comes to the front), run by korvi-phone
# on the host image and on the ARM image. After every switch the scenario
# checks which task is in front; at the end the phone is powered off and
# checked for leaks. Prints one row per run: tasks, switches, time, peak
# resident memory (GNU time), result.
#
#   scripts/soak.sh [TASKS SWITCHES]...     default: 200 3000  300 2000
#
# Runs the build of the host preset (made first); KORVI_SOAK_TOOL names
# another korvi-phone to run (an older build, to compare). Figures and what
# bounds them: docs/robustness.md.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
cmake --preset host > /dev/null
cmake --build --preset host --target korvi-phone korvi_image korvi_arm_image > /dev/null
tool=${KORVI_SOAK_TOOL:-build/host/tools/korvi-phone/korvi-phone}
arm_image=build/host/arm-image/korvi.elf

runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(200 3000 300 2000)
if [ $(( ${#runs[@]} % 2 )) -ne 0 ]; then
  echo "usage: scripts/soak.sh [TASKS SWITCHES]..." >&2
  exit 2
fi

work="$(mktemp -d -t korvi-soak-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The scenario. The tasks above the daemons are the idle task and A0 ... A(n-1),
# bottom to top; each switch rotates the topmost task to the bottom of that
# upper stack, so after s switches the task in front is the one s places
# below A(n-1), counted round.
scenario() {
  local tasks=$1 switches=$2 i s k
  for ((i = 0; i < tasks; i++)); do echo "app A$i"; done
  echo install
  for ((s = 1; s <= switches; s++)); do
    echo "hold ENTER"
    echo "press ENTER"
    k=$(( (tasks - s % (tasks + 1) + tasks + 1) % (tasks + 1) ))
    if [ $k -eq 0 ]; then echo "expect top idle"; else echo "expect top A$((k - 1))"; fi
  done
  echo shutdown
  echo "expect unloaded"
}

echo "== machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(date -u '+%Y-%m-%d %H:%M UTC')"
printf '| %-5s | %5s | %8s | %8s | %11s | %s\n' image tasks switches time "peak memory" result
status=0
for ((r = 0; r < ${#runs[@]}; r += 2)); do
  tasks=${runs[r]} switches=${runs[r + 1]}
  scn="$work/soak-$tasks-$switches.scn"
  scenario "$tasks" "$switches" > "$scn"
  for image in host arm; do
    args=(--script "$scn")
    [ "$image" = arm ] && args+=(--image "$arm_image")
    set +e
    /usr/bin/time -f '%e %M' -o "$work/time" "$tool" "${args[@]}" > "$work/out" 2> "$work/err"
    rc=$?
    set -e
    read -r seconds kib < <(tail -n 1 "$work/time")
    if [ $rc -eq 0 ]; then
      result="all held, no phone fault"
    elif [ $rc -gt 128 ]; then
      result="FAILED: killed by signal $((rc - 128))"
      status=1
    else
      result="FAILED (exit status $rc): $(head -n 1 "$work/err")"
      status=1
    fi
    printf '| %-5s | %5d | %8d | %6s s | %8d MB | %s\n' "$image" "$tasks" "$switches" "$seconds" $((kib / 1024)) "$result"
  done
done
exit $status
