#!/usr/bin/env bash
# The local demo: installs what is missing, builds the connector and the
# development middleware, starts nats-server (WebSocket listener on loopback)
# and the middleware, pairs a connector in a temporary state directory and
# runs it in the foreground until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCONNECTOR_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target connector connector-devmiddleware

work=$(mktemp -d /tmp/connector-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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

nats_port=$(free_port)
ws_port=$(free_port)
cat >"$work/nats.conf" <<CONF
listen: 127.0.0.1:$nats_port
websocket {
  listen: "127.0.0.1:$ws_port"
  no_tls: true
}
CONF
nats_server=$(command -v nats-server || echo /usr/sbin/nats-server)
"$nats_server" -c "$work/nats.conf" >"$work/nats.log" 2>&1 &
pids+=($!)
wait_for_port "$nats_port"
wait_for_port "$ws_port"

# The middleware says what it receives ("received connector_report") beside
# the connector's own log.
./build/release/connector-devmiddleware --nats "nats://127.0.0.1:$nats_port" >"$work/middleware.out" \
  2> >(sed -u 's/^/middleware: /' >&2) &
pids+=($!)
code=""
for _ in $(seq 100); do
  code=$(sed -n 's/^pairing code: //p' "$work/middleware.out")
  [ -n "$code" ] && break
  sleep 0.1
done
[ -n "$code" ] || { echo "demo: the development middleware did not start" >&2; exit 1; }

cat >"$work/connector.yaml" <<CONF
middleware_url: ws://127.0.0.1:$ws_port
state_dir: $work/state
providers: []
CONF
./build/release/connector pair --config "$work/connector.yaml" --code "$code" --label demo
echo "demo: the connector runs in the foreground; press Ctrl-C to stop it (everything the demo started stops with it)"
./build/release/connector run --config "$work/connector.yaml" || true
