#!/usr/bin/env bash
# korvi-phone ended by SIGINT (Ctrl-C), SIGTERM or SIGHUP in the middle of a
# run dies of that signal and leaves nothing behind: no temporary drives, no
# temporary page beside the storyboard, no page.
#   korvi_phone_signal.sh KORVI_PHONE WORK_DIR
set -u
tool=$1
work=$2
rm -rf "$work"
mkdir -p "$work/tmp"
# Background jobs of a shell without job control ignore SIGINT; with it they
# get the signal as a terminal's Ctrl-C would.
set -m

# A long run: 100,000 openings and closings of the task list.
{
  echo "app A"
  echo "install"
  for ((i = 0; i < 100000; ++i)); do printf 'hold ENTER\npress RSK\n'; done
} >"$work/long.scn"

failed=0
for sig in INT TERM HUP; do
  TMPDIR=$work/tmp "$tool" --script "$work/long.scn" --html "$work/story.html" >/dev/null 2>&1 &
  pid=$!
  # Wait until the run is under way: the drives and the temporary page exist.
  for ((t = 0; t < 200; ++t)); do
    if compgen -G "$work/tmp/korvi-phone-*/4/ZBin/etc/Korvi.bcfg" >/dev/null &&
      compgen -G "$work/.story.html.*" >/dev/null; then
      break
    fi
    sleep 0.05
  done
  if ! compgen -G "$work/tmp/korvi-phone-*" >/dev/null; then
    echo "SIG$sig: the run never started"
    failed=1
  fi
  kill -"$sig" "$pid"
  wait "$pid"
  status=$?
  want=$((128 + $(kill -l "$sig")))
  if [ "$status" -ne "$want" ]; then
    echo "SIG$sig: exit status $status, expected $want (ended by the signal)"
    failed=1
  fi
  left=$(ls -A "$work/tmp")
  if [ -n "$left" ]; then
    echo "SIG$sig: left in TMPDIR: $left"
    failed=1
  fi
  if compgen -G "$work/.story.html.*" >/dev/null || [ -e "$work/story.html" ]; then
    echo "SIG$sig: a page or a temporary page was left: $(ls -A "$work")"
    failed=1
  fi
  rm -rf "${work:?}/tmp/"* "$work/story.html" "$work"/.story.html.*
done
[ "$failed" -eq 0 ] && echo "SIGINT, SIGTERM, SIGHUP: the run ended by the signal, nothing left behind"
exit "$failed"
