#!/usr/bin/env bash
# Sets up and builds the optimised binaries (in build/), then starts the MCP
# server korvane-mcp on this terminal's standard input and output, or, with
# --desktop as the first argument, the desktop program with the arguments
# after it. Until then everything goes to standard error, so that an
# assistant may start `tools/run.sh` directly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec 3>&1 1>&2
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_TESTS=OFF -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$root/build" --parallel "$(nproc)"
echo "built: $root/build/core/libkorvane_core.so"
echo "built: $root/build/core/libkorvane_rdp.so (the RDP module, loaded from beside the library)"
echo "built: $root/build/runner/korvane"
echo "built: $root/build/mcp/korvane-mcp"
if [ "${1:-}" = "--desktop" ]; then
  shift
  exec "$root/build/runner/korvane" "$@" 1>&3 3>&-
fi
exec "$root/build/mcp/korvane-mcp" 1>&3 3>&-
