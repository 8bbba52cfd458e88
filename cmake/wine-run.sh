#!/bin/sh
# Runs a Windows program of the cross build under Wine, quietly, with a
# Wine prefix kept inside the build folder (found from the program's path).
#
# Under Wine a test program very rarely dies, or hangs, while its process
# ends, after every one of its tests passed (seen about once in 2,500 runs,
# also in programs that never load the library). Such a program, and only
# such a one, is run once more: its report on standard output says all
# passed, yet its status is not 0, or it has not ended 30 seconds after that
# report. A hung program is sent SIGTERM, and SIGKILL 5 seconds later if it
# is still there (a process hung inside Wine may not heed SIGTERM). The run
# once more has the same watchdog. Each retry is announced on standard error
# and noted in wine-retries.log in the build folder, which scripts/test.sh
# shows. A program that Wine could not start at all is started once more
# the same way.
#
# Wine's standard streams go to files, never to the caller's pipes: a Wine
# process that outlives the program (the wineserver it starts, or one stuck
# in the system processes) would otherwise hold CTest's pipe open, and CTest
# waits for its end until the test's time-out although the program passed.
prog=$1
dir=$(cd "$(dirname "$prog")" && pwd)
while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
[ "$dir" = "/" ] && dir=${TMPDIR:-/tmp}
export WINEPREFIX="${WINEPREFIX:-$dir/wineprefix}"
# A new prefix's kind follows the program: 64-bit for an x64 program (its
# PE header names the machine 0x8664), 32-bit otherwise, whatever Wine would
# choose by itself.
if [ -z "${WINEARCH:-}" ]; then
  WINEARCH=win32
  pe=$(od -An -tu4 -j60 -N4 "$prog" 2> /dev/null | tr -d ' ')
  [ -n "$pe" ] && [ "$(od -An -tx2 -j$((pe + 4)) -N2 "$prog" 2> /dev/null | tr -d ' ')" = 8664 ] && WINEARCH=win64
  export WINEARCH
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

passed() { grep -q '^\[  PASSED  \]' "$1" && ! grep -q '^\[  FAILED  \]' "$1"; }

out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 1
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 1
trap 'rm -f "$out" "$err"' EXIT

# Runs the program once with its report in $out and its errors in $err;
# sets status.
run_watched() {
  wine "$@" < /dev/null > "$out" 2> "$err" &
  pid=$!
  # Watchdog: a program whose report is complete gets 30 seconds to end
  # (seconds pass on a busy machine before Wine's exit is done; a hang is
  # for ever), then 5 more after SIGTERM before SIGKILL.
  (
    waited=0
    while kill -0 "$pid" 2> /dev/null; do
      if passed "$out"; then
        waited=$((waited + 1))
        [ "$waited" -eq 60 ] && kill "$pid"
        [ "$waited" -ge 70 ] && { kill -9 "$pid"; break; }
      fi
      sleep 0.5
    done
  ) > /dev/null 2>&1 &
  watchdog=$!
  wait "$pid"
  status=$?
  kill "$watchdog" 2> /dev/null
  wait "$watchdog" 2> /dev/null
}

run_watched "$@"
# On a loaded machine Wine now and then fails to start the program at all
# ("ShellExecuteEx failed"): nothing of it ran, so it is started once more.
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && grep -q 'ShellExecuteEx failed' "$err"; then
  note="$(basename "$prog") $(echo "$*" | sed 's/^[^ ]* *//'): Wine could not start it ($(head -n 1 "$err"))"
  echo "wine-run: $note; starting it once more" >&2
  echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) $note" >> "$dir/wine-retries.log"
  run_watched "$@"
fi
cat "$err" >&2
if [ "$status" -ne 0 ] && passed "$out"; then
  note="$(basename "$prog") $(echo "$*" | sed 's/^[^ ]* *//'): status $status after all its tests passed"
  echo "wine-run: $note; running it once more" >&2
  echo "$(date -u +%Y-%m-%dT%H:%M:%SZ) $note" >> "$dir/wine-retries.log"
  run_watched "$@"
  cat "$err" >&2
fi
cat "$out"
exit "$status"
