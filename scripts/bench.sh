#!/usr/bin/env bash
# Sets up, builds with optimisation and prints every benchmark's figures: the
# decoder and console, the presenter, the serial path, the network path,
# recording, the whole program end to end and the site bridge against a
# loopback broker, each with picocom running beside it on the same stream as
# its reference, and strace counting both programs' system calls.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test picocom strace
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXMON_TESTS=OFF -DVEXMON_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in decoder_bench status_bench presenter_bench serial_bench recorder_bench net_bench; do
  printf '\n== %s\n' "$b"
  build/bench/bench/"$b"
done
printf '\n== e2e_bench\n'
build/bench/bench/e2e_bench
printf '\n== bridge_bench\n'
build/bench/bench/bridge_bench

printf '\n== viewer_bench\n'
build/bench/bench/viewer_bench
