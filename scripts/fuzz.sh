#!/usr/bin/env bash
# Runs every libFuzzer target (or the ones named) for SECONDS each, built with clang and
# AddressSanitizer. New inputs go to build-fuzz/corpus/<name>; crashes to build-fuzz/crashes.
# Usage: scripts/fuzz.sh SECONDS [name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [name ...]}
shift || true

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DLUM_FUZZ=ON -DLUM_SANITIZE=ON -DBUILD_TESTING=OFF \
  -DLUM_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/*_fuzzer.cpp; do n=$(basename "$f" _fuzzer.cpp); names+=("$n"); done
fi
targets=()
for n in "${names[@]}"; do targets+=("${n}_fuzzer"); done
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"

mkdir -p build-fuzz/crashes
for n in "${names[@]}"; do
  mkdir -p "build-fuzz/corpus/$n"
  echo "== $n: ${seconds}s"
  "build-fuzz/fuzz/${n}_fuzzer" -max_total_time="$seconds" -artifact_prefix=build-fuzz/crashes/"$n"- \
    "build-fuzz/corpus/$n" "fuzz/corpus/$n"
done
