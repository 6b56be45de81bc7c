#!/usr/bin/env bash
# Checks the Debian package on this machine, then removes it again: lintian
# finds no errors; an older build installs with the connector user, the
# state directory and the configuration owned by that user; `connector
# setup`, run as that user, edits the configuration; upgrading and removing
# keep the edited configuration and the state directory; purging deletes
# them. Installs into /usr/bin, so it needs root (or sudo), and refuses to
# run where a connector package is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if dpkg-query -W -f='${Status}' connector 2>/dev/null | grep -q "ok installed\|config-files"; then
  echo "package-test: a connector package is on this machine already; remove it first" >&2
  exit 1
fi

deb=$(bash scripts/package.sh)
work=$(mktemp -d /tmp/connector-package-test.XXXXXX)
setup_pid=""
had_user=false
getent passwd connector >/dev/null && had_user=true
cleanup() {
  [ -z "$setup_pid" ] || kill "$setup_pid" 2>/dev/null || true
  $sudo dpkg --purge connector >/dev/null 2>&1 || true
  $had_user || $sudo deluser --system --quiet connector >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "package-test: $*" >&2
  exit 1
}
expect_eq() {  # what, got, want
  [ "$2" = "$3" ] || fail "$1: got \"$2\", want \"$3\""
}

# Warnings are shown; errors fail.
lintian --fail-on error "$deb" ||
  fail "lintian reports errors"

# An older build: the same package under a lower version.
dpkg-deb -R "$deb" "$work/older"
version=$(dpkg-deb -f "$deb" Version)
sed -i "s/^Version: .*/Version: ${version}~older1/" "$work/older/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/older" "$work/older.deb" >/dev/null

$sudo dpkg -i "$work/older.deb" >/dev/null
expect_eq "installed version" "$(/usr/bin/connector version)" "v$version"
getent passwd connector >/dev/null || fail "no connector user"
expect_eq "state directory" "$(stat -c '%U:%G %a' /var/lib/connector)" "connector:connector 755"
expect_eq "configuration directory" "$(stat -c '%U:%G %a' /etc/connector)" "connector:connector 750"
expect_eq "configuration" "$(stat -c '%U:%G %a' /etc/connector/connector.yaml)" "connector:connector 600"
systemd-analyze verify /lib/systemd/system/connector.service ||
  fail "systemd-analyze verify finds faults in the unit"
# The sandbox's exposure stays below 4.0 ("OK" and better).
systemd-analyze security --offline=true --threshold=39 /lib/systemd/system/connector.service \
  >"$work/security.txt" 2>&1 || fail "the unit's exposure rose: $(tail -1 "$work/security.txt")"

# `connector setup` as the service's user rewrites the configuration.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
$sudo runuser -u connector -- env VORN_ADMIN_TOKEN="$token" \
  /usr/bin/connector setup --config /etc/connector/connector.yaml --addr "127.0.0.1:$port" \
  2>"$work/setup.log" &
setup_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
api() {  # path [body]
  curl -sS --fail -H "X-Vorn-Token: $token" \
    -H "X-Vorn-Local: 1" ${2:+-H "Content-Type: application/json" --data "$2"} \
    "http://127.0.0.1:$port$1"
}
fingerprint=$(api /api/state | python3 -c 'import json,sys; print(json.load(sys.stdin)["fingerprint"])')
saved=$(api /api/save "{\"middleware_url\": \"ws://127.0.0.1:8080\", \"state_dir\": \"/var/lib/connector\",
  \"providers\": [], \"webhooks\": {\"listen\": \"\", \"host\": \"\"}, \"fingerprint\": \"$fingerprint\"}")
kill "$setup_pid"; wait "$setup_pid" 2>/dev/null || true; setup_pid=""
expect_eq "setup's save" "$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["ok"])' "$saved")" "True"
grep -q "ws://127.0.0.1:8080" /etc/connector/connector.yaml ||
  fail "setup did not write the configuration: $(cat /etc/connector/connector.yaml)"
cp /etc/connector/connector.yaml "$work/edited.yaml"

# State of a paired connector stands in the state directory.
$sudo runuser -u connector -- sh -c 'mkdir -p /var/lib/connector/secrets && echo kept >/var/lib/connector/secrets/marker'

check_kept() {  # when
  cmp -s /etc/connector/connector.yaml "$work/edited.yaml" || fail "$1: the configuration changed"
  expect_eq "$1: state" "$(cat /var/lib/connector/secrets/marker)" "kept"
  expect_eq "$1: state directory" "$(stat -c '%U:%G' /var/lib/connector)" "connector:connector"
}

$sudo dpkg -i "$deb" >/dev/null
expect_eq "upgraded version" "$(dpkg-query -W -f='${Version}' connector)" "$version"
expect_eq "upgraded connector" "$(/usr/bin/connector version)" "v$version"
check_kept "after the upgrade"

$sudo dpkg -r connector >/dev/null
[ ! -e /usr/bin/connector ] || fail "/usr/bin/connector is still there after dpkg -r"
expect_eq "status after dpkg -r" "$(dpkg-query -W -f='${Status}' connector)" "deinstall ok config-files"
check_kept "after dpkg -r"

$sudo dpkg --purge connector >/dev/null
[ ! -e /var/lib/connector ] || fail "/var/lib/connector is still there after purging"
[ ! -e /etc/connector ] || fail "/etc/connector is still there after purging: $(ls -A /etc/connector)"
echo "package-test: $deb passed"

# The service under systemd itself, where systemd can boot in a container.
if [ "$(id -u)" -eq 0 ] && command -v systemd-nspawn >/dev/null; then
  bash scripts/package-boot-test.sh "$deb"
else
  echo "package-test: the service was not booted under systemd (needs root and systemd-nspawn)"
fi
