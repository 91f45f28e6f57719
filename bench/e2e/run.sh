#!/usr/bin/env bash
# Agent to collector end to end: lines per second through the service, with
# every accepted transaction accounted for in the "/arh/data" bodies, beside
# the limit of a port on this machine in the same run.
#
# Starts the collector stub (recording every request) and the release service
# in a temporary installation root (loopback only; supervision tick 100 ms, a
# send cycle about every second) and registers one instance (host 127.0.0.1,
# port 0). Then, at 1, 8 and 64 concurrent agents, the agent simulator's load
# mode sends a fixed number of lines (10-span web transactions over 100
# names), first to the minimal server (dataport_bench server-minimal-parse:
# one thread that accepts, reads one line, closes, decodes the base64 and
# parses the JSON with simdjson), then to the service, which is given two
# more send cycles afterwards. One row per server and agent count:
#   offered      lines the agents sent
#   accepted     lines the port read: completed sends less those the service
#                logged as refused at its connection cap ("service data
#                communication failed") or unread ("Reading failed in service
#                data communication"); for the minimal server the lines it read
#   refused      accepted lines dropped by a full queue or memory budget
#                ("Cannot insert data into storage", "Cannot insert APM data
#                into storage")
#   decoded      accepted lines that reached the decoders, less those logged
#                as undecodable ("Skipping because decode failed", "Cannot
#                parse transaction data"); for the minimal server the lines
#                simdjson parsed
#   counted      instance-wide apdex positions 3 + 8 summed over the run's
#                "/arh/data" bodies (every web transaction processed)
#   lines/s      accepted lines per second of the agents' run
#   ratio        the service's lines/s over the minimal server's
#   cpu_us/line  the server's CPU time (user + system) per accepted line; the
#                service's is taken once the first send cycle after the run
#                is over, so it includes up to a second of its idle work
#   peak_MB      the server's highest resident memory during the row (the
#                minimal server's over its life)
#   check        ok when counted = accepted: every line the port read was
#                decoded, processed and reached the collector
#
#   bench/e2e/run.sh [build-dir] [lines-per-run]
#
# E2E_ROUNDS=N (default 1) measures every agent count N times, the minimal
# server and the service alternately, and ends with the median, lowest and
# highest ratio per agent count: single rows on a shared machine vary by
# about a sixth.
#
# MINIMAL_SERVER names another dataport_bench (for example that of a later
# build when an earlier service is measured).
set -euo pipefail

source "$(dirname "$0")/../load_setup.sh" e2e "$@"
lines="${2:-20000}"
minimal="${MINIMAL_SERVER:-$build/bench/dataport_bench}"
[[ -x "$minimal" ]] || nice -n 5 ninja -C "$build" dataport_bench >/dev/null

record="$root/requests.jsonl"
start_stub --record "$record"
# Polling interval 9 ticks of 100 ms: a cycle every second.
start_service 9 500000000 --tick-ms 100

# The minimal server answers "stat"/"wait N" with
# "stat LINES LAST_NS CPU_US MAXRSS_KB PARSED".
coproc MINIMAL { exec "$minimal" server-minimal-parse; }
pids+=("$MINIMAL_PID")
read -r _ minimal_port <&"${MINIMAL[0]}"
minimal_stat() {
  echo "$1" >&"${MINIMAL[1]}"
  local word
  read -r word m_lines m_last m_cpu m_rss m_parsed <&"${MINIMAL[0]}"
}

register_instance --hostname 127.0.0.1 --app-port 0

ticks="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
peak_kb() { awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status"; }
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2], {}, d))' "$1" "$2"; }
calc() { python3 -c "print($1)"; }
data_bodies() { grep -c '"path":"/arh/data"' "$record" || true; }
log_count() { grep -c "$1" "$log" 2>/dev/null || true; }
unread() {
  echo $(( $(log_count 'service data communication failed') + $(log_count 'Reading failed in service data communication') ))
}
refused() { echo $(( $(log_count 'Cannot insert data into storage') + $(log_count 'Cannot insert APM data into storage') )); }
storage_refused() { log_count 'Cannot insert data into storage'; }
undecodable() { echo $(( $(log_count 'Skipping because decode failed') + $(log_count 'Cannot parse transaction data') )); }
# Waits until $2 more "/arh/data" bodies than $1 were recorded.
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
load() {
  "$bin/agent-sim" load --kind data --port "$1" --instance-id "$instance_id" --spans 10 --names 100 \
    --concurrency "$2" --count "$lines" || true
}
row() { printf '%-8s %6s %8s %9s %8s %8s %8s %9s %6s %12s %8s %6s\n' "$@"; }

wait_bodies 0 1
echo "$lines lines per run; $(nproc) cores"
row server agents offered accepted refused decoded counted lines/s ratio cpu_us/line peak_MB check
rounds="${E2E_ROUNDS:-1}"
declare -A ratios=()
for c in $(for _ in $(seq "$rounds"); do echo 1 8 64; done); do
  # The limit: the minimal server with a parse of each line.
  minimal_stat stat
  before_lines=$m_lines before_parsed=$m_parsed before_cpu=$m_cpu
  summary="$(load "$minimal_port" "$c")"
  minimal_stat "wait $(( before_lines + $(field "$summary" ok) ))"
  accepted=$(( m_lines - before_lines ))
  limit_rate="$(calc "round($accepted * 1000 / max($(field "$summary" elapsed_ms), 0.001))")"
  row minimal "$c" "$(field "$summary" requests)" "$accepted" - $(( m_parsed - before_parsed )) - "$limit_rate" 1.00 \
    "$(calc "round(($m_cpu - $before_cpu) / max($accepted, 1), 1)")" "$(calc "round($m_rss / 1024, 1)")" -

  # The service.
  wait_bodies "$(data_bodies)" 1
  start_bodies="$(data_bodies)"
  unread_before="$(unread)" refused_before="$(refused)" storage_before="$(storage_refused)"
  undecodable_before="$(undecodable)"
  echo 5 >"/proc/$service_pid/clear_refs" 2>/dev/null || true  # peak memory from here on
  before="$(cpu_ticks)"
  summary="$(load "$data_port" "$c")"
  wait_bodies "$(data_bodies)" 1
  after="$(cpu_ticks)"
  peak="$(peak_kb)"
  wait_bodies "$(data_bodies)" 1
  accepted=$(( $(field "$summary" ok) - ($(unread) - unread_before) ))
  dropped=$(( $(refused) - refused_before ))
  decoded=$(( accepted - ($(storage_refused) - storage_before) - ($(undecodable) - undecodable_before) ))
  total="$(counted "$start_bodies")"
  rate="$(calc "round($accepted * 1000 / max($(field "$summary" elapsed_ms), 0.001))")"
  check=FAIL
  (( total == accepted )) && check=ok
  ratio="$(calc "round($rate / max($limit_rate, 1), 2)")"
  ratios[$c]+=" $ratio"
  row service "$c" "$(field "$summary" requests)" "$accepted" "$dropped" "$decoded" "$total" "$rate" "$ratio" \
    "$(calc "round(($after - $before) * 1e6 / $ticks / max($accepted, 1), 1)")" "$(calc "round($peak / 1024, 1)")" \
    "$check"
done
if (( rounds > 1 )); then
  echo "ratio over $rounds rounds: median (lowest, highest)"
  for c in 1 8 64; do
    python3 - "$c" ${ratios[$c]} <<'PY'
import statistics, sys
values = [float(v) for v in sys.argv[2:]]
print(f"  {sys.argv[1]:>2} agents: {statistics.median(values):.2f} ({min(values):.2f}, {max(values):.2f})")
PY
  done
fi
echo quit >&"${MINIMAL[1]}"
