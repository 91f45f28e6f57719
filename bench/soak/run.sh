#!/usr/bin/env bash
# Soak: the release service under steady load for a long time, with the
# collector stub, sampling what could creep (resident memory, open
# descriptors, threads) every 10 seconds.
#
#   bench/soak/run.sh [minutes] [build-dir]      (default 60 minutes)
#
# Starts the collector stub and the service in a temporary installation root
# (loopback only; supervision tick 100 ms, a send cycle about every second)
# and registers one instance. It first measures the rate the service takes
# (8 agents, 10-span transactions over 100 names, 5 seconds), then offers
# 80 % of it, second by second, for the given minutes. Prints one row per
# sample and, at the end, the growth of each figure from the first sample
# after the warm-up (the first fifth of the run, at least 30 s) to the mean
# of the last three samples; growth under 5 % counts as flat.
set -euo pipefail

minutes="${1:-60}"
source "$(dirname "$0")/../load_setup.sh" soak "${2:-}"

start_stub
start_service 9 50000000 --tick-ms 100

register_instance --hostname 127.0.0.1 --app-port 0

field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2], {}, d))' "$1" "$2"; }
load() {
  "$bin/agent-sim" load --kind data --port "$data_port" --instance-id "$instance_id" --spans 10 --names 100 \
    --concurrency 8 "$@" 2>/dev/null || true
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$service_pid/status"; }
fds() { ls "/proc/$service_pid/fd" | wc -l; }

summary="$(load --duration 5)"
rate="$(field "$summary" "int(ok * 1000 / max(elapsed_ms, 1))")"
per_second=$(( rate * 8 / 10 ))
(( per_second > 0 )) || { echo "no line was taken: $summary" >&2; exit 1; }
echo "measured $rate lines/s; offering $per_second lines/s for $minutes min; $(nproc) cores"
printf '%8s %10s %6s %8s %10s\n' seconds rss_kB fds threads sent
samples="$root/samples"
: >"$samples"
start="$(date +%s)"
end=$(( start + minutes * 60 ))
sent=0
next_sample="$start"
while (( $(date +%s) < end )); do
  second_start="$(date +%s.%N)"
  out="$(load --count "$per_second")"
  sent=$(( sent + $(field "$out" ok) ))
  now="$(date +%s)"
  if (( now >= next_sample )); then
    line="$(( now - start )) $(rss_kb) $(fds) $(threads) $sent"
    echo "$line" >>"$samples"
    printf '%8s %10s %6s %8s %10s\n' $line
    next_sample=$(( next_sample + 10 ))
  fi
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended" >&2; exit 1; }
  python3 -c "import time; r = 1 - (time.time() - $second_start); time.sleep(r) if r > 0 else None"
done

python3 - "$samples" "$minutes" <<'PY'
import sys
rows = [list(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
warm = max(30, int(sys.argv[2]) * 60 // 5)
after = [r for r in rows if r[0] >= warm]
if len(after) < 4:
    print("too short to judge growth (need samples after the warm-up)")
    sys.exit(0)
first, last = after[0], after[-3:]
flat = True
for i, name in ((1, "rss_kB"), (2, "fds"), (3, "threads")):
    tail = sum(r[i] for r in last) / len(last)
    growth = (tail - first[i]) / max(first[i], 1) * 100
    flat &= growth < 5
    print(f"{name}: {first[i]} after warm-up, {tail:.0f} at the end, growth {growth:+.1f} %")
print("flat" if flat else "GROWING")
PY
