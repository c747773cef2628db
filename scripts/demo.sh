#!/usr/bin/env bash
# Sets up, builds, and runs the display against the simulated controller on a
# pseudo-terminal. Any key ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
# What building and running needs, nothing of the tests': no service starts.
scripts/setup.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXMON_TESTS=OFF -DVEXMON_BENCH=OFF >/dev/null
# The first build takes a minute or more on a small machine: its progress shows.
echo "demo: building vexmon and vexsim in build/demo" >&2
cmake --build build/demo --target vexmon vexsim >&2

exec 3< <(exec build/demo/tools/vexsim/vexsim "$@")
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
if ! read -r -t 10 line <&3; then
  echo "demo: the simulated controller did not start" >&2
  exit 1
fi
VEXMON_COM1="$line" build/demo/vexmon/vexmon 1
