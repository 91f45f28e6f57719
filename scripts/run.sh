#!/usr/bin/env bash
# Builds the programs and runs the service in a local installation root
# (run/root) against the bundled collector stub. Everything stays on loopback
# and cloud probing is off. Ctrl-C stops both.
#   STATUS_PORT / DATA_PORT   agent ports (default 20021 / 20022)
#   LOG_LEVEL                 service.log.level (default INFO)
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)

./scripts/install-deps.sh
# ccache hits across clones: paths inside the tree are hashed relative to it.
export CCACHE_BASEDIR="$(pwd)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build build/release -j "$(nproc)" --target service updater collector-stub agent-sim

ROOT="$REPO/run/root"
mkdir -p "$ROOT/bin" "$ROOT/conf" "$REPO/run/stub"
cp -f build/release/bin/service "$ROOT/bin/service"
# The service hands an announced update to bin/<PACKAGE_NAME>Updater; the
# account key below is an on-premise one.
cp -f build/release/bin/updater "$ROOT/bin/BrackenHubBrightQuayUpdater"

# The collector stub on a free loopback port.
STUB_PORT_FILE="$REPO/run/stub/port"
rm -f "$STUB_PORT_FILE"
build/release/bin/collector-stub --port 0 --port-file "$STUB_PORT_FILE" \
  --record "$REPO/run/stub/requests.jsonl" --files "$REPO/run/stub" >"$REPO/run/stub/stub.out" 2>&1 &
STUB_PID=$!
SERVICE_PID=""
cleanup() {
  if [ -n "$SERVICE_PID" ]; then
    # Ctrl-C reaches the service too; stop it ourselves only if it is still up.
    for _ in $(seq 30); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  kill -TERM "$STUB_PID" 2>/dev/null || true
  wait "$STUB_PID" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do [ -s "$STUB_PORT_FILE" ] && break; sleep 0.05; done
STUB_PORT=$(cat "$STUB_PORT_FILE")

# configuration.json in the installer's written form: an on-premise account
# key points the service at the stub over plain HTTP.
umask 077
cat >"$ROOT/conf/configuration.json" <<JSON
{"license.key":"onpre-demo-account-key","apm.host":"127.0.0.1","service.log.dir":"","service.log.level":"${LOG_LEVEL:-INFO}","proxy.url":"","agent.status.port":${STATUS_PORT:-20021},"agent.data.port":${DATA_PORT:-20022},"apm.port":${STUB_PORT},"service.polling.interval":60,"service.log.size":5000000,"apm.protocol.https":false,"behind.proxy":false,"insecure.skip.verify":false}
JSON
umask 022

export CLOUD_METADATA_URL=none
echo "collector stub:  http://127.0.0.1:${STUB_PORT} (requests recorded in run/stub/requests.jsonl)"
echo "service root:    $ROOT"
echo "service log:     $ROOT/logs/service/service.log"
echo "agent ports:     status 127.0.0.1:${STATUS_PORT:-20021}, data 127.0.0.1:${DATA_PORT:-20022}"
echo "try:             build/release/bin/agent-sim --help"
echo "stop:            Ctrl-C"
"$ROOT/bin/service" &
SERVICE_PID=$!
wait "$SERVICE_PID" || true
SERVICE_PID=""
