# Sourced by the load benchmarks that run the programs (statusport, e2e):
#
#   source "$(dirname "$0")/../load_setup.sh" NAME "$@"
#
# reads [build-dir] [seconds-per-run] from the arguments and sets repo,
# build, seconds and bin; builds the service, the collector stub and the
# agent simulator when one is missing; makes root (a temporary folder with
# bin/service and conf/) and pids, both cleaned up on exit; defines
# free_port.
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
