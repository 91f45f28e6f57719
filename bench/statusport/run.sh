#!/usr/bin/env bash
# Status-port throughput and latency for a registered instance.
#
# Starts the collector stub and the service in a temporary installation root
# (loopback only), registers one instance with a first status query, then
# runs the agent simulator's load mode at 1, 8 and 64 concurrent agents and
# prints queries per second, p50/p99 latency and the service's CPU time per
# query (user + system, from /proc/<pid>/stat before and after each run).
#
#   bench/statusport/run.sh [build-dir] [seconds-per-run]
set -euo pipefail

source "$(dirname "$0")/../load_setup.sh" statusport "$@"
"$bin/collector-stub" --port 0 --port-file "$root/stub.port" >"$root/stub.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$root/stub.port" ]] && break; sleep 0.05; done
stub_port="$(tr -d '\n' <"$root/stub.port")"
status_port="$(free_port)"
data_port="$(free_port)"
cat >"$root/conf/configuration.json" <<JSON
{"license.key":"abcdef1234567890","apm.host":"http://127.0.0.1:$stub_port","service.log.dir":"","service.log.level":"WARNING","proxy.url":"","agent.status.port":$status_port,"agent.data.port":$data_port,"service.polling.interval":600,"service.log.size":5000000,"apm.protocol.https":false,"behind.proxy":false,"insecure.skip.verify":false}
JSON
CLOUD_METADATA_URL=none "$root/bin/service" --start-delay-ms 0 >"$root/service.out" 2>&1 &
service_pid=$!
pids+=("$service_pid")

# Register the instance: the first query starts the connect.
for _ in $(seq 200); do
  reply="$("$bin/agent-sim" status --port "$status_port" 2>/dev/null || true)"
  [[ "$reply" == *'"instance.status":911'* ]] && break
  sleep 0.05
done
[[ "$reply" == *'"instance.status":911'* ]] || { echo "instance did not register: $reply" >&2; exit 1; }

ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2], {}, d))' "$1" "$2"; }

printf '%-7s %10s %9s %9s %9s %14s\n' agents queries/s p50_us p99_us errors cpu_us/query
for c in 1 8 64; do
  before="$(cpu_ticks)"
  summary="$("$bin/agent-sim" load --kind status --port "$status_port" --concurrency "$c" --duration "$seconds")"
  after="$(cpu_ticks)"
  ok="$(field "$summary" ok)"
  cpu_us="$(python3 -c "print(round(($after - $before) * 1e6 / $ticks / max($ok, 1), 1))")"
  printf '%-7s %10s %9s %9s %9s %14s\n' "$c" "$(field "$summary" rate_per_s)" "$(field "$summary" 'latency_us["p50"]')" \
    "$(field "$summary" 'latency_us["p99"]')" "$(field "$summary" errors)" "$cpu_us"
done
