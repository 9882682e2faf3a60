#!/usr/bin/env bash
# Installs the dependencies, builds wux, runs every test (the network lab
# tests included: they need root) and smoke-runs the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja
cmake --build build
ctest --test-dir build --output-on-failure -j2

# Every source but the Linux-only ones must compile for macOS too.
bash scripts/macos-check.sh

# Fuzz targets: clang + libFuzzer with ASan and UBSan, a short run each.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DWUX_FUZZ=ON >/dev/null
fuzz_targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
cmake --build build-fuzz --target $fuzz_targets
shopt -s nullglob
for f in build-fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="fuzz/corpus/${name#fuzz_}"
  echo "fuzz: $name"
  mkdir -p "build-fuzz/corpus-$name"
  "$f" -runs=20000 -max_total_time=30 "build-fuzz/corpus-$name" $( [ -d "$corpus" ] && echo "$corpus" ) >"build-fuzz/$name.log" 2>&1 \
    || { tail -40 "build-fuzz/$name.log"; exit 1; }
done
echo "all tests passed"
