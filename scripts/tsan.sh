#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer (at -O1, so they stay quick) and runs
# the unit and end-to-end tests under it. Extra arguments go to ctest, e.g.
# `bash scripts/tsan.sh -R Responder`. Assumes scripts/deps.sh has run.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCONNECTOR_TSAN=ON
cmake --build build/tsan -j "$(nproc)"
# second_deadlock_stack: a report names both places a lock was taken.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
ctest --test-dir build/tsan --output-on-failure -j "$(nproc)" -L 'unit|e2e' "$@"
