#!/usr/bin/env bash
# Program-level test of the Windows service under Wine, outside the service
# control manager: service.exe (Windows build) against the native collector
# stub and agent simulator (Linux build), all on loopback.
#   tests/windows/service_under_wine.sh BUILD_WINDOWS BUILD_LINUX
# Checks, in this order: the first status query is answered 910 and starts the
# registration; the stub gets "/arh/connect"; a later query is answered 911
# with the stub's instance id; data lines of that instance reach the stub in
# an "/arh/data" body; a "message:" line is logged; Ctrl-C (SIGINT, which
# Wine hands to the console program as its control event) stops the service
# and "STOPPED" is the log's last line. Then over HTTPS (the stub's
# self-signed certificate, WinHTTP's verification): refused while
# insecure.skip.verify is false (nothing reaches the stub), registered once it
# is true. Exit status 0 when all hold.
set -euo pipefail

WINDOWS_BUILD=$(cd "${1:?Windows build folder}" && pwd)
LINUX_BUILD=$(cd "${2:?Linux build folder}" && pwd)
STUB="$LINUX_BUILD/bin/collector-stub"
SIM="$LINUX_BUILD/bin/agent-sim"
for program in "$WINDOWS_BUILD/bin/service.exe" "$STUB" "$SIM"; do
  [ -x "$program" ] || [ -f "$program" ] || { echo "service_under_wine: missing $program" >&2; exit 2; }
done

WORK=$(mktemp -d)
# The installation root is named outside ASCII: every path the service
# makes from it must reach the same folder. Wine reads file names in the
# locale's character set, so the locale is UTF-8.
export LC_ALL=C.UTF-8
ROOT="$WORK/racine-été-中"
STUB_PID=""
SERVICE_PID=""
cleanup() {
  [ -n "$SERVICE_PID" ] && kill -KILL "$SERVICE_PID" 2>/dev/null || true
  [ -n "$STUB_PID" ] && kill -TERM "$STUB_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "service_under_wine: FAILED: $*" >&2
  echo "--- service log" >&2
  cat "$ROOT/logs/service/service.log" >&2 2>/dev/null || true
  echo "--- requests at the stub" >&2
  cut -c1-300 "$WORK/requests.jsonl" >&2 2>/dev/null || true
  exit 1
}

# Waits up to 60 s for a command to succeed.
eventually() {
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

read -r STATUS_PORT DATA_PORT HEALTH_PORT < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)

# Starts the stub with the given options; sets STUB_PORT.
start_stub() {
  rm -f "$WORK/stub-port" "$WORK/requests.jsonl"
  "$STUB" --port 0 --port-file "$WORK/stub-port" --record "$WORK/requests.jsonl" "$@" >"$WORK/stub.out" 2>&1 &
  STUB_PID=$!
  eventually test -s "$WORK/stub-port" || fail "the collector stub did not start"
  STUB_PORT=$(cat "$WORK/stub-port")
}
stop_stub() {
  kill -TERM "$STUB_PID" 2>/dev/null || true
  wait "$STUB_PID" 2>/dev/null || true
  STUB_PID=""
}

LOG="$ROOT/logs/service/service.log"
log_has() { grep -qF -- "$1" "$LOG" 2>/dev/null; }

# Starts service.exe in a fresh installation root; $1: "apm.protocol.https",
# $2: "insecure.skip.verify".
start_service() {
  rm -rf "$ROOT"
  mkdir -p "$ROOT/bin" "$ROOT/conf"
  cp "$WINDOWS_BUILD/bin/service.exe" "$ROOT/bin/service.exe"
  cat >"$ROOT/conf/configuration.json" <<JSON
{"license.key":"onpre-wine-test-key","apm.host":"127.0.0.1","service.log.dir":"","service.log.level":"INFO","proxy.url":"","agent.status.port":${STATUS_PORT},"agent.data.port":${DATA_PORT},"service.health.port":${HEALTH_PORT},"apm.port":${STUB_PORT},"service.polling.interval":60,"service.log.size":5000000,"apm.protocol.https":$1,"behind.proxy":false,"insecure.skip.verify":$2}
JSON
  # A 20 ms tick: the send cycle runs every 61 ticks.
  CLOUD_METADATA_URL=none wine "$ROOT/bin/service.exe" --start-delay-ms 0 --tick-ms 20 >"$WORK/service.out" 2>&1 &
  SERVICE_PID=$!
  eventually log_has "Service status communication started listening" || fail "the status port did not open"
  eventually log_has "Service data communication started listening" || fail "the data port did not open"
}

# Ctrl-C; the service must end with "STOPPED" as its last line.
stop_service() {
  kill -INT "$SERVICE_PID"
  for _ in $(seq 300); do kill -0 "$SERVICE_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$SERVICE_PID" 2>/dev/null && fail "the service did not stop on Ctrl-C"
  SERVICE_PID=""
  [ "$(tail -n 1 "$LOG" | cut -f3)" = "STOPPED" ] || fail "the log does not end with STOPPED"
}

registered() {
  answer=$("$SIM" status --port "$STATUS_PORT") || return 1
  case "$answer" in *'"instance.status":911'*) return 0 ;; *) return 1 ;; esac
}

start_stub
start_service false false
first=$("$SIM" status --port "$STATUS_PORT") || fail "no answer on the status port"
case "$first" in *'"instance.status":910'*) ;; *) fail "first status answer: $first" ;; esac
requested_connect() { grep -q '"target":"/arh/connect' "$WORK/requests.jsonl" 2>/dev/null; }
eventually requested_connect || fail "the stub got no /arh/connect"

eventually registered || fail "the instance was not registered: ${answer:-}"
INSTANCE=$(sed -E 's/.*"instance.id":"([^"]*)".*/\1/' <<<"$answer")
[ -n "$INSTANCE" ] || fail "no instance id in $answer"

for _ in 1 2 3; do
  "$SIM" data --port "$DATA_PORT" --instance-id "$INSTANCE" --name /wine/checkout >/dev/null || fail "data line refused"
done
"$SIM" message --port "$DATA_PORT" "through wine" >/dev/null || fail "message line refused"
eventually log_has "through wine" || fail "the message line was not logged"
delivered() { grep '"target":"/arh/data' "$WORK/requests.jsonl" 2>/dev/null | grep -qF '/wine/checkout'; }
eventually delivered || fail "no /arh/data body with the transactions reached the stub"

stop_service
stop_stub

# HTTPS to a self-signed certificate: refused while verifying, then accepted.
start_stub --tls
start_service true false
"$SIM" status --port "$STATUS_PORT" >/dev/null || fail "no answer on the status port"
eventually log_has "Retrying arh/connect" || fail "no failed connect over HTTPS with verification"
[ -s "$WORK/requests.jsonl" ] && fail "a request passed the certificate check"
stop_service
start_service true true
"$SIM" status --port "$STATUS_PORT" >/dev/null || fail "no answer on the status port"
eventually registered || fail "not registered over HTTPS without verification: ${answer:-}"
stop_service
stop_stub
echo "service_under_wine: ok (registered, /arh/data delivered, stopped; HTTPS refused, then accepted without verification)"
