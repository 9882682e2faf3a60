#!/usr/bin/env bash
# Runs the fuzz targets longer than the smoke run of scripts/test.sh.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 300); TARGET names such as fuzz_peers_file
# (default: every fuzz/fuzz_*.cpp). Builds build-fuzz with clang, libFuzzer,
# ASan and UBSan. New inputs are kept in build-fuzz/corpus-<target>, so a
# later run goes on from there; a crash stops the run and leaves its input
# as build-fuzz/<target>-crash-*.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-300}
shift || true
if (($#)); then
  targets="$*"
else
  targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DWUX_FUZZ=ON >/dev/null
cmake --build build-fuzz --target $targets

for t in $targets; do
  corpus="fuzz/corpus/${t#fuzz_}"
  mkdir -p "build-fuzz/corpus-$t"
  echo "fuzz: $t for ${secs}s"
  log="build-fuzz/$t.long.log"
  "build-fuzz/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="build-fuzz/$t-" \
    "build-fuzz/corpus-$t" $([ -d "$corpus" ] && echo "$corpus") >"$log" 2>&1 \
    || { tail -40 "$log"; exit 1; }
  grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$log" | sed 's/^/  /'
done
echo "fuzz: no failures"
