#!/usr/bin/env bash
# Sets up and runs every test: a warnings-as-errors build and its tests, the
# Debian package built from it and checked, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded parts under
# ThreadSanitizer, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
jobs=$(nproc)
fuzz_seconds=${VEXMON_FUZZ_SECONDS:-10}

stage() { printf '\n== %s (%ds so far)\n' "$1" "$SECONDS"; }

build() {  # dir, cmake options...
  local dir=build/$1; shift
  cmake -S . -B "$dir" -G Ninja -DVEXMON_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # dir, ctest options...
  local dir=build/$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 "$@"
}

stage "release build and tests"
build release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVEXMON_BENCH=OFF
run_tests release

stage "package"
scripts/package-check.sh build/release

stage "AddressSanitizer and UndefinedBehaviorSanitizer"
build asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DVEXMON_SANITIZE=address,undefined -DVEXMON_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests asan

stage "ThreadSanitizer: the name lookup, the loop's post and the reasons' writer"
# Only the threaded parts: the program runs on one thread, and everything else
# is covered above. Left are the helper that looks a network port's name up,
# work posted to the loop from another thread, and the writer of the reasons
# to standard error at the end (ser2net_test runs the program to a failure
# that it reports).
tsan_tests=(net_serial_test loop_test ser2net_test mqtt_client_test)
cmake -S . -B build/tsan -G Ninja -DVEXMON_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVEXMON_SANITIZE=thread -DVEXMON_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target vexmon "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  echo "-- $t"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/"$t" --gtest_brief=1
done

stage "fuzzing, ${fuzz_seconds}s a target"
scripts/fuzz.sh "$fuzz_seconds"

stage "done"
