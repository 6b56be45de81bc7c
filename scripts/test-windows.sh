#!/usr/bin/env bash
# Builds connector.exe, connector-publish.exe and the Windows tests with the
# MinGW-w64 cross compiler, then runs them under wine64: the unit tests that
# apply to Windows (tests/windows/CMakeLists.txt) and the end-to-end checks
# of tests/windows/e2e.py against a Linux nats-server and the development
# middleware on loopback. Installs what it needs with apt-get; the libraries
# for Windows are built once into a cache (scripts/windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
bash scripts/windows-deps.sh
prefix=${CONNECTOR_WINDOWS_DEPS:-$HOME/.cache/connector-windows}/prefix

# The Linux side: the development middleware, and the connector whose
# version the Windows one must match.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target connector connector-devmiddleware

cmake -S . -B build/windows-test -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_PREFIX_PATH="$prefix"
cmake --build build/windows-test -j "$(nproc)" \
  --target connector connector-publish unit_windows child_probe

# A wine prefix of its own, made once: its first start takes a while.
export WINEPREFIX=${CONNECTOR_WINEPREFIX:-$HOME/.cache/connector-windows/wine}
export WINEDEBUG=-all
wine=/usr/lib/wine/wine64
[ -d "$WINEPREFIX" ] || "$wine" wineboot --init >/dev/null 2>&1

echo "== unit tests under wine"
"$wine" build/windows-test/tests/unit_windows.exe
echo "== end-to-end checks under wine"
WINE=$wine python3 tests/windows/e2e.py build/windows-test build/release
