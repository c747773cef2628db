#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for the
# given number of seconds (default 20) on a copy of its seed corpus, so the
# committed seeds stay as they are. Fails when any target crashes, times out
# or runs out of memory; the input that did it is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
case $seconds in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2; exit 2 ;;
esac

dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DVEXMON_FUZZ=ON -DVEXMON_TESTS=OFF \
  -DVEXMON_BENCH=OFF -DVEXMON_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target fuzzers

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$dir/findings
mkdir -p "$findings"

# A COLOR.DEF is 0 to 64 bytes; the streams and programs get room to grow.
max_len() { [ "$1" = color_file ] && echo 64 || echo 4096; }

failed=0
for src in fuzz/*_fuzz.cpp; do
  target=$(basename "$src" _fuzz.cpp)
  corpus=fuzz/corpus/$target
  if [ ! -d "$corpus" ]; then
    echo "fuzz: $target has no seed corpus in $corpus" >&2
    failed=1
    continue
  fi
  cp -r "$corpus" "$work/$target"
  echo "fuzz: $target for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$dir/fuzz/${target}_fuzz" "$work/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len="$(max_len "$target")" -print_final_stats=1 \
      -artifact_prefix="$findings/$target-" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log" >&2
    echo "fuzz: $target FAILED; the input is in $findings/" >&2
    failed=1
  else
    grep -E '^stat::number_of_executed_units' "$work/$target.log" | sed "s/^/fuzz: $target /" || true
  fi
done
exit $failed
