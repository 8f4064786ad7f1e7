#!/usr/bin/env bash
# Sets up, builds under AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every test. Tests start the servers they need on 127.0.0.1 themselves;
# the run fails when any of them, or anything else the tests started, is
# still running after them (tools/run-ctest.sh). KORVANE_TEST_JOBS bounds
# the compilers and the test programs run at once (all cores by default),
# for a machine shared with other work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
build="$root/build-test"
jobs=${KORVANE_TEST_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"
cd "$build"
"$root/tools/run-ctest.sh" --output-on-failure --parallel "$jobs" --timeout 600
