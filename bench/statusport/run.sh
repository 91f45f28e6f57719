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
start_stub
start_service 600 5000000

# Register the instance: the first query starts the connect.
register_instance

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
