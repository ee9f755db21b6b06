#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite three times: in an optimised
# build, built with AddressSanitizer and UndefinedBehaviorSanitizer, and built with
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DLUM_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

cmake -S . -B build-asan -DLUM_WERROR=ON -DLUM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$jobs")

# ThreadSanitizer cannot share a build with AddressSanitizer. halt_on_error makes any report a
# failing test.
cmake -S . -B build-tsan -DLUM_WERROR=ON -DLUM_TSAN=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-tsan -j"$jobs"
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/../tests/tsan.supp" ctest --output-on-failure -j"$jobs")
