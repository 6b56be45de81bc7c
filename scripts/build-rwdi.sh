#!/usr/bin/env bash
# Builds the optimised connector and its tools into build/rwdi:
# RelWithDebInfo with the flags Debian packaging adds (hardening included),
# which also warn differently from the Debug builds. The package is made
# from this build.
set -euo pipefail
cd "$(dirname "$0")/.."

# The file prefix map names the clone's own path, which would keep ccache
# from sharing results between clones; it changes no warning.
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS | sed 's/-ffile-prefix-map=[^ ]*//') $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B build/rwdi -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_TESTS=OFF
cmake --build build/rwdi -j "$(nproc)"
