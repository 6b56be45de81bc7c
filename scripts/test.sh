#!/usr/bin/env bash
# Installs the dependencies, checks that the optimised build builds, runs the
# fuzz targets briefly, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then runs them again under
# ThreadSanitizer.
# Extra arguments go to ctest, e.g. `bash scripts/test.sh -L unit`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

# The optimised build warns differently: RelWithDebInfo with the flags Debian
# packaging adds must build the connector and every tool. The file prefix map
# names the clone's own path, which would keep ccache from sharing results
# between clones; it changes no warning.
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS | sed 's/-ffile-prefix-map=[^ ]*//') $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B build/rwdi -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_TESTS=OFF
cmake --build build/rwdi -j "$jobs"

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
