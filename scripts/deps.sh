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
  wrk tmux tinyproxy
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

# nats-server 2.10 or newer: the development middleware authorises each
# client through the server's auth callout, which Debian 12's 2.9 lacks. The
# next Debian release carries it; its package needs only libc6 and adduser.
# It is fetched with a temporary source list made from this machine's own,
# with the release renamed, so the system's sources stay untouched.
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
nats_version=$("$nats_server" --version 2>/dev/null | sed -n 's/^nats-server: v//p')
if ! printf '2.10\n%s\n' "${nats_version:-0}" | sort -V -C; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  apt_dir=$(mktemp -d)
  chmod 0755 "$apt_dir"
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  for list in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    [ -s "$list" ] || continue
    case "$list" in
      *.sources) sed 's/bookworm/trixie/g' "$list" >"$apt_dir/sources/trixie.sources" ;;
      *) sed 's/bookworm/trixie/g' "$list" >"$apt_dir/sources/trixie.list" ;;
    esac
  done
  apt_tmp=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
           -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
  echo "installing: nats-server 2.10 (found ${nats_version:-none})"
  $sudo apt-get "${apt_tmp[@]}" update -qq
  # A root-owned temporary folder is no place for the sandboxed fetcher.
  (cd "$apt_dir" && $sudo apt-get "${apt_tmp[@]}" -o APT::Sandbox::User=root download -qq nats-server)
  DEBIAN_FRONTEND=noninteractive $sudo dpkg -i "$apt_dir"/nats-server_*.deb
  $sudo rm -rf "$apt_dir"
fi

# The admin page's fonts and the browser tests' driver (package-lock.json),
# again only when the lock file changed since the last install.
cd "$(dirname "$0")/.."
if [ ! package-lock.json -ot node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
