#!/usr/bin/env bash
# Installs the dependencies, builds the connector and starts it on a local
# default. The connector cannot reach a middleware yet, so the demo shows the
# version and the commands it offers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target connector
./build/release/connector version
./build/release/connector || true
