#!/usr/bin/env bash
# Fuzzes the parsers of outside input, built with clang and libFuzzer in
# build-fuzz/ (apart from the normal build, whose tests replay the seeds).
#
#   tools/fuzz.sh [TARGET] [SECONDS]  fuzz TARGET (every target, one after the
#                                     other, when absent or "all") for SECONDS
#                                     each (default 600)
#
# A fuzzing run starts from the seed corpus and keeps what it finds in
# build-fuzz/corpus/TARGET; an input that fails lands in
# build-fuzz/findings/TARGET/. Add such an input, once fixed, to the seed
# corpus (core/fuzz/corpus/TARGET or mcp/fuzz/corpus/TARGET).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"

if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DKORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)"

target=${1:-all}
seconds=${2:-600}
found=0
while read -r name binary seeds; do
  [ "$target" = all ] || [ "$target" = "$name" ] || continue
  found=1
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  echo "== $name for ${seconds}s"
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$seeds" || echo "== $name failed: see $findings"
done <"$build/fuzz-targets.txt"
if [ "$found" = 0 ]; then
  echo "no fuzz target named $target; there are:" >&2
  cut -d' ' -f1 "$build/fuzz-targets.txt" >&2
  exit 2
fi
