#!/usr/bin/env bash
# Boots systemd as PID 1 in a container (systemd-nspawn over a throw-away
# overlay of this machine's root, with a network of its own), installs the
# package there and runs the connector as the packaged service: paired with
# the development middleware, it must become active (which Type=notify
# means it said it is ready), report, and run a plugin under the unit's
# sandbox with a user id of its own; stopping it must end cleanly, and
# removing the package must keep the configuration and the state.
# Usage: package-boot-test.sh <package.deb>. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

deb=$(realpath "$1")
bin=build/rwdi
work=$(mktemp -d /var/tmp/connector-boot-test.XXXXXX)
root=$work/root
nspawn_pid=""
run_mount=""
cleanup() {
  if [ -n "$nspawn_pid" ]; then
    kill "$nspawn_pid" 2>/dev/null || true  # a clean halt of the container
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  umount "$root" 2>/dev/null || true
  [ -z "$run_mount" ] || umount "$run_mount" 2>/dev/null || true
  # Never delete through a root that is still mounted.
  if mountpoint -q "$root"; then
    echo "package-boot-test: $root is still mounted; left as it is" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
fail() {
  echo "package-boot-test: $*" >&2
  [ -z "${leader:-}" ] || in_ct journalctl -u connector.service --no-pager -n 40 >&2 || true
  exit 1
}
in_ct() { nsenter -t "$leader" -a -- "$@"; }

# The container's root: this machine's root with writes kept apart.
mkdir -p "$work/upper" "$work/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root"
tr -d - </proc/sys/kernel/random/uuid >"$root/etc/machine-id"
rm -rf "$root/var/lib/connector" "$root/etc/connector"
# nspawn keeps its mount propagation directories under /run, which must be
# a memory file system; a machine without one there gets one for the test.
if [ "$(stat -f -c %T /run)" != tmpfs ]; then
  mkdir -p /run/systemd/nspawn
  if [ "$(stat -f -c %T /run/systemd/nspawn)" != tmpfs ]; then
    mount -t tmpfs tmpfs /run/systemd/nspawn
    run_mount=/run/systemd/nspawn
  fi
fi

# What the container gets: the package, the middleware's binaries and an
# offline catalogue kit with the sample plugin, signed by a key made here.
kit=$root/opt/package-test
mkdir -p "$kit"
cp "$deb" "$kit/connector.deb"
cp "$bin/connector-devmiddleware" "$kit/"
"$bin/connector-publish" keygen --out "$kit/keys" >/dev/null
"$bin/connector-publish" pack examples/clock --out "$kit/clock-1.0.0.tar.gz" >/dev/null
"$bin/connector-publish" sign "$kit/clock-1.0.0.tar.gz" --key "$kit/keys/publisher.key" >/dev/null
pub=$(cat "$kit/keys/publisher.pub")
VORN_TRUSTED_KEYS=$pub "$bin/connector-publish" add "$kit/clock-1.0.0.tar.gz" \
  --catalog "$kit/publish/catalog.json" >/dev/null
"$bin/connector-publish" publish "$kit/publish/catalog.json" --key "$kit/keys/publisher.key" \
  --kit "$kit/kit" >/dev/null
chmod -R a+rX "$kit"

systemd-nspawn -q -D "$root" --private-network --register=no --keep-unit --link-journal=no \
  --machine="connector-test-$$" -b --console=pipe >"$work/console.log" 2>&1 </dev/null &
nspawn_pid=$!
leader=""
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || fail "systemd did not start in the container: $(cat "$work/console.log")"
state=""
for _ in $(seq 300); do
  state=$(in_ct systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.2
done
case "$state" in running | degraded) ;; *) fail "the container did not boot: $state" ;; esac

in_ct dpkg -i /opt/package-test/connector.deb >/dev/null
[ "$(in_ct systemctl is-enabled connector.service)" = enabled ] || fail "the service is not enabled"
# Not paired yet: nothing started, nothing failed.
[ "$(in_ct systemctl show -P ConditionResult connector.service)" = no ] ||
  fail "the service did not wait for the pairing"

# The development middleware on the container's loopback, on ports that no
# service the container booted listens on, with the service's NATS
# permissions in force (docs/nats-permissions.md).
"$bin/connector-devmiddleware" --write-auth "$kit"
cat >"$kit/nats.conf" <<'CONF'
listen: 127.0.0.1:14222
websocket {
  listen: "127.0.0.1:18080"
  no_tls: true
}
include nats-auth.conf
CONF
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
in_ct systemd-run -q --unit=test-nats "$nats_server" -c /opt/package-test/nats.conf
wait_for() {  # what url
  for _ in $(seq 100); do
    in_ct curl -s -o /dev/null "$2" && return 0
    sleep 0.1
  done
  fail "$1 did not start: $(in_ct journalctl --no-pager -n 20 -u test-nats -u test-middleware)"
}
wait_for nats-server http://127.0.0.1:18080/
in_ct systemd-run -q --unit=test-middleware /opt/package-test/connector-devmiddleware \
  --nats nats://127.0.0.1:14222 --auth /opt/package-test --code K-package --listen 18090
wait_for "the development middleware" http://127.0.0.1:18090/code

# The operator's side, as the service's user: a connection of the sample
# plugin, the plugin installed from the kit, the pairing.
in_ct runuser -u connector -- sh -c 'cat >/etc/connector/connector.yaml' <<'CONF'
middleware_url: ws://127.0.0.1:18080
state_dir: /var/lib/connector
providers: []
plugins:
    - id: 01JC0CKPKGTEST01
      plugin: clock
      version: 1.0.0
      slug: clock
CONF
as_connector=(runuser -u connector -- env "VORN_TRUSTED_KEYS=$pub"
  VORN_CATALOG_URL=file:///opt/package-test/kit)
in_ct "${as_connector[@]}" connector install clock --config /etc/connector/connector.yaml >/dev/null
in_ct "${as_connector[@]}" connector pair --config /etc/connector/connector.yaml --code K-package \
  --label package-test >/dev/null
mkdir -p "$root/etc/systemd/system/connector.service.d"
printf '[Service]\nEnvironment=VORN_TRUSTED_KEYS=%s\n' "$pub" \
  >"$root/etc/systemd/system/connector.service.d/publisher-key.conf"
in_ct systemctl daemon-reload

# Type=notify: start returns once the connector said it is ready.
in_ct timeout 60 systemctl start connector.service || fail "the service did not start"
[ "$(in_ct systemctl is-active connector.service)" = active ] || fail "the service is not active"
cid=$(in_ct python3 -c 'import json; print(json.load(open("/var/lib/connector/state.json"))["connector_id"])')
reports=$(in_ct curl -s http://127.0.0.1:18090/received |
  python3 -c 'import json,sys; print(sum(1 for r in json.load(sys.stdin) if r.get("op") == "connector_report"))')
[ "$reports" -ge 2 ] || fail "the service did not report (reports: $reports)"

# The plugin answers through the connector, as its own user, in the sandbox.
answer=""
for _ in $(seq 50); do
  answer=$(in_ct curl -s http://127.0.0.1:18090/call -H 'Content-Type: application/json' --data \
    "{\"cid\": \"$cid\", \"method\": \"mcp/call\", \"params\": {\"slug\": \"clock\", \"tool\": \"now\", \"arguments\": {}, \"call_id\": \"pkg-1\"}}")
  case "$answer" in *'"ok":true'*) break ;; esac
  sleep 0.2
done
case "$answer" in *'"ok":true'*) ;; *) fail "the plugin did not answer: $answer" ;; esac
case "$answer" in *61000*) ;; *) fail "the plugin did not run as user 61000: $answer" ;; esac
echo "package-boot-test: the service reported and its plugin answered: $answer"

in_ct timeout 60 systemctl stop connector.service
[ "$(in_ct systemctl show -P Result connector.service)" = success ] || fail "the service did not stop cleanly"
in_ct journalctl -u connector.service --no-pager | grep -q "connector stopped" ||
  fail "the connector did not log its stop"
[ -z "$(in_ct pgrep -u 61000 || true)" ] || fail "plugin processes outlived the service"

in_ct dpkg -r connector >/dev/null
in_ct test -s /var/lib/connector/state.json || fail "dpkg -r removed the pairing"
in_ct grep -q "plugin: clock" /etc/connector/connector.yaml || fail "dpkg -r removed the configuration"
echo "package-boot-test: passed"
