# Sourced by the load benchmarks that run the programs (statusport, e2e,
# hostile, soak):
#
#   source "$(dirname "$0")/../load_setup.sh" NAME "$@"
#
# reads [build-dir] [seconds-per-run] from the arguments and sets repo,
# build, seconds and bin; builds the service, the collector stub and the
# agent simulator when one is missing; makes root (a temporary folder with
# bin/service and conf/) and pids, both cleaned up on exit; defines
# free_port, start_stub, start_service and register_instance.
bench_name="$1"
shift
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-$repo/build/release}"
seconds="${2:-3}"
bin="$build/bin"

if [[ ! -x "$bin/service" || ! -x "$bin/collector-stub" || ! -x "$bin/agent-sim" ]]; then
  nice -n 5 ninja -C "$build" service collector-stub agent-sim >/dev/null
fi

root="$(mktemp -d "/tmp/$bench_name-bench.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$root/bin" "$root/conf"
cp "$bin/service" "$root/bin/service"

# Starts the collector stub with the options given (for example --record
# FILE); sets stub_port.
start_stub() {
  "$bin/collector-stub" --port 0 --port-file "$root/stub.port" "$@" >"$root/stub.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -s "$root/stub.port" ]] && break; sleep 0.05; done
  stub_port="$(tr -d '\n' <"$root/stub.port")"
}

# Writes the configuration (free agent ports, the stub as collector, log level
# WARNING, the polling interval $1 in ticks and the log size $2) and starts
# the service with the further options given; the environment variables in
# SERVICE_ENV (an array, optional) are added. Sets status_port, data_port,
# service_pid and log.
start_service() {
  local polling="$1" log_size="$2"
  shift 2
  status_port="$(free_port)"
  data_port="$(free_port)"
  cat >"$root/conf/configuration.json" <<JSON
{"license.key":"abcdef1234567890","apm.host":"http://127.0.0.1:$stub_port","service.log.dir":"","service.log.level":"WARNING","proxy.url":"","agent.status.port":$status_port,"agent.data.port":$data_port,"service.polling.interval":$polling,"service.log.size":$log_size,"apm.protocol.https":false,"behind.proxy":false,"insecure.skip.verify":false}
JSON
  env CLOUD_METADATA_URL=none ${SERVICE_ENV[@]+"${SERVICE_ENV[@]}"} "$root/bin/service" --start-delay-ms 0 "$@" >"$root/service.out" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  log="$root/logs/service/service.log"
}

# Queries the status port with the agent-sim status options given until the
# instance is registered (status 911); sets reply and instance_id, or ends
# the run.
register_instance() {
  reply=""
  for _ in $(seq 200); do
    reply="$("$bin/agent-sim" status --port "$status_port" "$@" 2>/dev/null || true)"
    [[ "$reply" == *'"instance.status":911'* ]] && break
    sleep 0.05
  done
  [[ "$reply" == *'"instance.status":911'* ]] || { echo "instance did not register: $reply" >&2; exit 1; }
  instance_id="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["instance.id"])' "$reply")"
}
