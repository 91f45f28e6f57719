#!/usr/bin/env bash
# Memory the service takes for what a buggy agent may plausibly send: many
# distinct transaction names in one interval, and many distinct instance
# identifiers on the status port.
#
# Starts the collector stub and the release service in a temporary
# installation root (loopback only; supervision tick 100 ms, a send cycle
# every minute) and registers one instance (host 127.0.0.1, port 0). Then:
#   names      NAMES web transactions (default 100000) of that instance, each
#              with a name of its own ("/bench/<letters>"), sent one
#              connection at a time within one interval; then the send cycle
#              that carries them to the collector
#   instances  INSTANCES status queries (default 10000), each for an
#              identifier of its own (application port 1..N of host
#              127.0.0.1): every one starts a connect, is registered by the
#              stub and gets an instance file and records; then a send cycle
#              (each one inactive: one health check each)
# After each step it prints the service's resident memory now (VmRSS) and at
# its highest so far (VmHWM) from /proc/<pid>/status, in MiB, with the lines
# the service refused or could not read.
#
#   bench/hostile/run.sh [build-dir] [names] [instances]
set -euo pipefail

source "$(dirname "$0")/../load_setup.sh" hostile "${1:-}"
names="${2:-100000}"
instances="${3:-10000}"

record="$root/requests.jsonl"
start_stub --record "$record"
# Polling interval 599 ticks of 100 ms: a cycle every minute.
SERVICE_ENV=(APM_CONNECT_RETRY_PAUSE_MS=100)
start_service 599 500000000 --tick-ms 100

register_instance --hostname 127.0.0.1 --app-port 0

mib() { awk -v f="$1" '$1 == f {printf "%.1f", $2 / 1024}' "/proc/$service_pid/status"; }
log_count() { grep -c "$1" "$log" 2>/dev/null || true; }
data_bodies() { grep -c '"path":"/arh/data"' "$record" || true; }
wait_bodies() {  # until one more "/arh/data" body than $1 was recorded
  for _ in $(seq 1800); do
    (( $(data_bodies) > $1 )) && return 0
    sleep 0.1
  done
  echo "no send cycle" >&2
  return 1
}
row() {
  printf '%-34s %8s %8s %9s %9s %9s\n' "$1" "$(mib VmRSS:)" "$(mib VmHWM:)" \
    "$(log_count 'service data communication failed')" "$(log_count 'Cannot insert')" \
    "$(log_count 'Reading failed in service')"
}
printf '%-34s %8s %8s %9s %9s %9s\n' step rss_MiB hwm_MiB cap_refus queue_ref unread
# Wait for the first cycle, so that the intervals below start just after one.
wait_bodies 0
row "registered, one cycle done"

# One connection per line, one line at a time: the payload of agent-sim with
# the name replaced.
template="$("$bin/agent-sim" payload --instance-id "$instance_id" --name /bench/NAMEHERE --spans 1)"
bodies="$(data_bodies)"
python3 - "$data_port" "$names" "$template" <<'PY'
import base64, socket, sys
port, count, template = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def tag(i):
    s = ""
    while True:
        s = chr(ord("a") + i % 26) + s
        i //= 26
        if i == 0:
            return s.rjust(4, "a")
for i in range(count):
    line = base64.b64encode(template.replace("NAMEHERE", tag(i)).encode()) + b"\n"
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(line)
        s.shutdown(socket.SHUT_WR)
        s.recv(1)
PY
sleep 1
row "$names names sent"
wait_bodies "$bodies"
sleep 2
carried="$(python3 - "$record" "$instance_id" <<'PY'
import json, sys
bodies = [json.loads(l) for l in open(sys.argv[1]) if '"path":"/arh/data"' in l]
best = max((r for r in bodies if r.get("params", {}).get("instance_id") == sys.argv[2]), key=lambda r: len(r["body"]))
print(best["body"].count("transaction/http/bench/"), len(best["body"]))
PY
)"
row "cycle sent (names, body bytes: $carried)"

bodies="$(data_bodies)"
python3 - "$status_port" "$instances" <<'PY'
import json, socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
for i in range(1, count + 1):
    query = {"connect_info": {"agent_info": {"agent.version": "1.0.0", "agent.version.info": "1.0.0 bench",
             "application.name": "Shop", "application.type": "PHP", "fqdn": "127.0.0.1",
             "host.type": "", "hostname": "127.0.0.1", "port": i, "hostlicense.apply": False},
             "environment": {}}, "misc_info": {"txn.name": "/shop"}}
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(json.dumps(query).encode() + b"\n")
        while s.recv(65536):
            pass
PY
for _ in $(seq 1200); do
  (( $(ls "$root/conf" | wc -l) >= instances + 2 )) && break
  sleep 0.1
done
row "$instances instances queried ($(( $(ls "$root/conf" | wc -l) - 2 )) files)"
wait_bodies "$bodies"
sleep 5
row "cycle after the instances"
