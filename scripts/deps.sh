#!/usr/bin/env bash
# Installs what building and testing the connector needs on Debian 12.
# Installs only what is missing, so a second run costs a few seconds.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git python3 dpkg-dev
  libboost1.81-dev libboost-url1.81-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libre2-dev libarchive-dev libfmt-dev zlib1g-dev
  libsimdjson-dev
  googletest libgtest-dev libgmock-dev ccache
  nats-server libnats-dev openssl docker-registry curl
  wrk tmux
  clang-16 libclang-rt-16-dev
  nodejs chromium
  lintian systemd systemd-container procps
  python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's nodejs comes without npm; some other builds of nodejs bring it.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The admin page's fonts and the browser tests' driver (package-lock.json),
# again only when the lock file changed since the last install.
cd "$(dirname "$0")/.."
if [ ! package-lock.json -ot node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
