#!/usr/bin/env bash
# The README's jq one-liners on the event log, taken from the README as they
# stand and run on a small log that holds what they must get right: spells
# across an hour, open at a line loss and after the line's return, open at
# stop, at a crash (a new start) and at the end of the file.
set -euo pipefail
readme=${1:?README.md}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/events.log" "$work/events.log"
failed=0

# The indented block under the README paragraph that begins with $1.
block() {
  awk -v intro="$1" '
    !found && index($0, intro) == 1 { found = 1; next }
    found && !inside && /^    / { inside = 1 }
    inside && !/^    / { exit }
    inside { print substr($0, 5) }' "$readme"
}

check() {  # intro, expected output
  local cmd out
  cmd=$(block "$1")
  if [ -z "$cmd" ]; then
    echo "FAIL: no command under '$1'"; failed=1; return
  fi
  out=$(cd "$work" && bash -c "$cmd" 2>&1) || true
  if [ "$out" != "$2" ]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$out"; failed=1
  fi
}

check "Every time-out last night" \
'{"t":"2026-12-23T20:00:00.000Z","lamp":"Main TOT","on":true}
{"t":"2026-12-24T06:59:59.999Z","lamp":"Link 1 TOT","on":true}'

# 13:00 is 10 s of a spell across the hour; 14:00 its other 20.5 s, 14 s up
# to a loss and 2 s from the return, 1.3 s, and 8 s open at stop; 15:00 is
# 4.9 s up to a crash and 1 s before the hour that holds the last second.
check "The main transmitter's time on the air per hour" \
'2026-12-24T13:00  10 s
2026-12-24T14:00  45.8 s
2026-12-24T15:00  5.9 s
2026-12-24T16:00  1 s'

[ "$failed" -eq 0 ] && echo "README jq one-liners: ok"
exit "$failed"
