#!/usr/bin/env bash
# Sets up and builds the optimised binaries (in build/), then starts the
# desktop program with this script's arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$root/build" --parallel "$(nproc)"
echo "built: $root/build/core/libkorvane_core.so"
echo "built: $root/build/runner/korvane"
exec "$root/build/runner/korvane" "$@"
