#!/usr/bin/env bash
# Agent to collector end to end: transactions/s through the service and
# every transaction accounted for in the "/arh/data" bodies.
#
# Starts the collector stub (recording every request) and the service in a
# temporary installation root (loopback only; supervision tick 100 ms, a send
# cycle about every second), registers one instance (host 127.0.0.1, port 0),
# then runs the agent simulator's load mode at 1, 8 and 64 concurrent agents:
# 10-span web transactions over 100 names. After each run it waits for two
# more cycles and prints
#   tx/s         completed sends per second (agent-sim's rate)
#   cpu_us/tx    the service's CPU time (user + system) per completed send
#   counted      instance-wide apdex positions 3 + 8 summed over the run's bodies
#   refused      lines the data channel logged as refused ("Cannot insert data
#                into storage")
#   apm_refused  records the APM queue refused (must be 0)
#   check        ok when counted = completed sends - refused
#
#   bench/e2e/run.sh [build-dir] [seconds-per-run]
set -euo pipefail

source "$(dirname "$0")/../load_setup.sh" e2e "$@"
record="$root/requests.jsonl"
"$bin/collector-stub" --port 0 --port-file "$root/stub.port" --record "$record" >"$root/stub.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s "$root/stub.port" ]] && break; sleep 0.05; done
stub_port="$(tr -d '\n' <"$root/stub.port")"
status_port="$(free_port)"
data_port="$(free_port)"
# Polling interval 9 ticks of 100 ms: a cycle every second.
cat >"$root/conf/configuration.json" <<JSON
{"license.key":"abcdef1234567890","apm.host":"http://127.0.0.1:$stub_port","service.log.dir":"","service.log.level":"WARNING","proxy.url":"","agent.status.port":$status_port,"agent.data.port":$data_port,"service.polling.interval":9,"service.log.size":500000000,"apm.protocol.https":false,"behind.proxy":false,"insecure.skip.verify":false}
JSON
CLOUD_METADATA_URL=none "$root/bin/service" --start-delay-ms 0 --tick-ms 100 >"$root/service.out" 2>&1 &
service_pid=$!
pids+=("$service_pid")
log="$root/logs/service/service.log"

status=(status --port "$status_port" --hostname 127.0.0.1 --app-port 0)
for _ in $(seq 200); do
  reply="$("$bin/agent-sim" "${status[@]}" 2>/dev/null || true)"
  [[ "$reply" == *'"instance.status":911'* ]] && break
  sleep 0.05
done
[[ "$reply" == *'"instance.status":911'* ]] || { echo "instance did not register: $reply" >&2; exit 1; }
instance_id="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["instance.id"])' "$reply")"

ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2], {}, d))' "$1" "$2"; }
data_bodies() { grep -c '"path":"/arh/data"' "$record" || true; }
log_count() { grep -c "$1" "$log" 2>/dev/null || true; }
# Waits until `n` more "/arh/data" bodies than $1 were recorded.
wait_bodies() {
  for _ in $(seq 600); do
    (( $(data_bodies) >= $1 + $2 )) && return 0
    sleep 0.05
  done
  echo "no send cycle" >&2
  return 1
}
# Instance-wide apdex positions 3 + 8 over the bodies after the first $1.
counted() {
  python3 - "$record" "$1" "$instance_id" <<'PY'
import json, sys
path, skip, instance = sys.argv[1], int(sys.argv[2]), sys.argv[3]
bodies = [json.loads(l) for l in open(path) if '"path":"/arh/data"' in l]
total = 0
for r in bodies[skip:]:
    if r.get("params", {}).get("instance_id") != instance:
        continue
    entries = json.loads(r["body"])[2] or []
    for ns, payload in entries:
        if ns["ns"] == "" and ns["name"] == "apdex":
            total += payload[0][3] + payload[0][8]
print(total)
PY
}

wait_bodies 0 1
printf '%-7s %10s %10s %9s %9s %8s %12s %6s\n' agents sent tx/s cpu_us/tx counted refused apm_refused check
for c in 1 8 64; do
  wait_bodies "$(data_bodies)" 1
  start_bodies="$(data_bodies)"
  refused_before="$(log_count 'Cannot insert data into storage')"
  apm_refused_before="$(log_count 'Cannot insert APM data into storage')"
  before="$(cpu_ticks)"
  summary="$("$bin/agent-sim" load --kind data --port "$data_port" --instance-id "$instance_id" --spans 10 \
    --names 100 --concurrency "$c" --duration "$seconds" || true)"
  after="$(cpu_ticks)"
  wait_bodies "$(data_bodies)" 2
  ok="$(field "$summary" ok)"
  refused=$(( $(log_count 'Cannot insert data into storage') - refused_before ))
  apm_refused=$(( $(log_count 'Cannot insert APM data into storage') - apm_refused_before ))
  total="$(counted "$start_bodies")"
  cpu_us="$(python3 -c "print(round(($after - $before) * 1e6 / $ticks / max($ok, 1), 1))")"
  check=FAIL
  (( total == ok - refused && apm_refused == 0 )) && check=ok
  printf '%-7s %10s %10s %9s %9s %8s %12s %6s\n' "$c" "$ok" "$(field "$summary" rate_per_s)" "$cpu_us" "$total" \
    "$refused" "$apm_refused" "$check"
done
