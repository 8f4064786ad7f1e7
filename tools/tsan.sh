#!/usr/bin/env bash
# Builds the tree under ThreadSanitizer in build-tsan/ and runs the tests
# there. Arguments go to ctest: `tools/tsan.sh -R mcp_` runs some of them,
# `tools/tsan.sh --parallel 2` fewer at once (each instrumented program is
# several times slower and larger than in the test build).
#
# Every program of this build writes its reports to
# build-tsan/tsan-reports/report.PID (see tools/tsan/default_options.c),
# children the tests start included; the run fails when there is any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
build="$root/build-tsan"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_SANITIZE=thread -DKORVANE_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"
reports="$build/tsan-reports"
rm -f "$reports"/report.*
cd "$build"
status=0
ctest --output-on-failure --parallel "$(nproc)" --timeout 1800 "$@" || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  for report in "$reports"/report.*; do
    echo "== $report"
    cat "$report"
  done
  echo "ThreadSanitizer reported: see above and $reports" >&2
  status=1
fi
exit "$status"
