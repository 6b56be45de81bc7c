#!/usr/bin/env bash
# The local demo: installs what is missing, builds the connector, the
# development middleware and the publishing tool, publishes the sample plugin
# (examples/clock) into an offline catalogue kit signed with a demo publisher
# key, installs it with `connector install`, starts nats-server (WebSocket
# listener on loopback) and the middleware, pairs a connector in a temporary
# state directory, runs it, and has the middleware call the plugin's tool
# through the connector. The connector then runs in the foreground, serving
# its admin page on loopback, until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target connector connector-devmiddleware connector-publish
bin=./build/release

work=$(mktemp -d /tmp/connector-demo.XXXXXX)
# Plugins run under users of their own: they must reach the plugin store.
chmod 0755 "$work"
pids=()
# Stops one process, waiting up to 5 s before it is killed outright.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
}
# Newest first: the connector, then the middleware while nats-server still runs.
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: nothing listens on port $1" >&2
  return 1
}

# A publisher's side: a key, the sample plugin packed, signed, listed in a
# catalogue and published as an offline kit.
echo "demo: publishing examples/clock into an offline catalogue kit"
"$bin/connector-publish" keygen --out "$work/keys"
"$bin/connector-publish" pack examples/clock --out "$work/clock-1.0.0.tar.gz"
"$bin/connector-publish" sign "$work/clock-1.0.0.tar.gz" --key "$work/keys/publisher.key"
# The connector trusts the demo publisher's key instead of the built-in one.
export VORN_TRUSTED_KEYS="$(cat "$work/keys/publisher.pub")"
"$bin/connector-publish" add "$work/clock-1.0.0.tar.gz" --catalog "$work/publish/catalog.json" \
  --category examples
"$bin/connector-publish" publish "$work/publish/catalog.json" --key "$work/keys/publisher.key" \
  --kit "$work/kit"
export VORN_CATALOG_URL="file://$work/kit"

nats_port=$(free_port)
ws_port=$(free_port)
control_port=$(free_port)
admin_port=$(free_port)
# The admin page's token, fixed for the demo so that it can print the page's
# address (a connector without a terminal does not log its token).
export VORN_ADMIN_TOKEN="$(python3 -c 'import secrets; print(secrets.token_urlsafe(24))')"
# Every client but the middleware is under the service's NATS permissions
# (docs/nats-permissions.md): the middleware answers the server's auth
# callout with an issuer key it makes for this run.
"$bin/connector-devmiddleware" --write-auth "$work"
cat >"$work/nats.conf" <<CONF
listen: 127.0.0.1:$nats_port
websocket {
  listen: "127.0.0.1:$ws_port"
  no_tls: true
}
include nats-auth.conf
CONF
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
"$nats_server" -c "$work/nats.conf" >"$work/nats.log" 2>&1 &
pids+=($!)
wait_for_port "$nats_port"
wait_for_port "$ws_port"

# The middleware says what it receives ("received connector_report") beside
# the connector's own log; its control endpoint lets this script call tools.
"$bin/connector-devmiddleware" --nats "nats://127.0.0.1:$nats_port" --auth "$work" --listen "$control_port" \
  >"$work/middleware.out" 2> >(sed -u 's/^/middleware: /' >&2) &
pids+=($!)
code=""
for _ in $(seq 100); do
  code=$(sed -n 's/^pairing code: //p' "$work/middleware.out")
  [ -n "$code" ] && break
  sleep 0.1
done
[ -n "$code" ] || { echo "demo: the development middleware did not start" >&2; exit 1; }

# The operator's side: one connection of the clock plugin.
cat >"$work/connector.yaml" <<CONF
middleware_url: ws://127.0.0.1:$ws_port
state_dir: $work/state
providers: []
plugins:
    - id: 01JC0CKDEMA00001
      plugin: clock
      version: 1.0.0
      slug: clock
CONF
"$bin/connector" catalog --config "$work/connector.yaml"
"$bin/connector" install clock --config "$work/connector.yaml"
"$bin/connector" pair --config "$work/connector.yaml" --code "$code" --label demo

# The log exists before the connector writes to it: tee creates it only once
# it starts, and the wait below reads it at once.
: >"$work/connector.log"
# Plugins need a system Python 3.11 or newer that their users can reach.
PATH=/usr/local/bin:/usr/bin:/bin "$bin/connector" run --config "$work/connector.yaml" \
  --admin "127.0.0.1:$admin_port" 2> >(tee "$work/connector.log" >&2) &
connector=$!
pids+=("$connector")
cid=""
for _ in $(seq 300); do
  cid=$(sed -n 's/.*answering tool calls on events\.connector\.\([^.]*\)\..*/\1/p' "$work/connector.log")
  [ -n "$cid" ] && break
  kill -0 "$connector" 2>/dev/null || { echo "demo: the connector stopped" >&2; exit 1; }
  sleep 0.1
done
[ -n "$cid" ] || { echo "demo: the connector does not answer tool calls" >&2; exit 1; }

# The service calls the plugin's tool through the connector, as a model run would.
call_clock() {
  python3 - "$control_port" "$cid" <<'PY'
import json, sys, urllib.error, urllib.request
port, cid = sys.argv[1], sys.argv[2]
params = {"slug": "clock", "tool": "now", "arguments": {}, "call_id": "demo-1"}
body = json.dumps({"cid": cid, "method": "mcp/call", "params": params}).encode()
request = urllib.request.Request("http://127.0.0.1:%s/call" % port, data=body,
                                 headers={"Content-Type": "application/json"})
try:
    with urllib.request.urlopen(request, timeout=40) as answer:
        print(answer.read().decode())
except urllib.error.HTTPError as e:
    print(e.read().decode())
PY
}
# A plugin starts within a second or two; a connector that may not change a
# child's user refuses to start plugins at all, and says so in its log.
isolated=yes
grep -q "plugins will NOT run" "$work/connector.log" && isolated=no
answer=""
for _ in $(seq 20); do
  answer=$(call_clock)
  case "$answer" in *'"ok":true'*) break ;; esac
  [ "$isolated" = yes ] || break
  sleep 0.2
done
echo "demo: the middleware called the clock plugin's tool \"now\" through the connector; it answered:"
echo "demo:   $answer"
if [ "$isolated" = no ]; then
  echo "demo: the connector runs every plugin under a user of its own and needs root (or CAP_SETUID"
  echo "demo: and CAP_SETGID) for that; without them it runs no plugin. Run the demo as root to see"
  echo "demo: the clock plugin answer with the time and its own user id."
fi
echo "demo: the admin page (connections, catalogue, providers): http://127.0.0.1:$admin_port/?t=$VORN_ADMIN_TOKEN"
echo "demo: the connector runs on; press Ctrl-C to stop it (everything the demo started stops with it)"
wait "$connector" || true
