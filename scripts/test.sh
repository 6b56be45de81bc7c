#!/usr/bin/env bash
# Installs the dependencies, checks that the optimised build builds and
# that its Debian package installs and removes cleanly, runs the fuzz targets
# briefly, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then runs them again under
# ThreadSanitizer.
# Extra arguments go to ctest, e.g. `bash scripts/test.sh -L unit`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

bash scripts/build-rwdi.sh
# The Debian package from that build: lintian, install, upgrade, remove.
bash scripts/package-test.sh

# Every parser of outside input has a fuzz target; each runs over its seeds and
# a fixed number of new inputs (docs/fuzzing.md).
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCONNECTOR_FUZZ=ON -DCONNECTOR_TESTS=OFF
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCONNECTOR_SANITIZE=ON
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure -j "$jobs" "$@"

# The same tests again under ThreadSanitizer.
bash scripts/tsan.sh "$@"
