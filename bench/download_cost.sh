#!/usr/bin/env bash
# The foreground agent's own CPU while it downloads N small artifacts from
# the local control plane over TLS, paced by the default rate limiter:
# utime+stime of the agent process between "downloading artifacts for
# manifest version" and "downloaded N of N artifacts" in its log, as CPU
# seconds per 1,000 artifacts, with the wall time of the download, the
# control plane's CPU (the other side of the wire, for scale) and the
# context switches of the agent's threads over the same span.
# Usage: bench/download_cost.sh [build-dir] [files]   (defaults: build 2000;
#   files should be a multiple of 500, as the progress line is)
# VARNOK_CPUPROFILE=<file> runs the agent under the gperftools CPU profiler
# (google-pprof --top <build>/varnok <file>). VARNOK_COUNTS=1 also counts,
# with `perf stat` attached to the agent over the same span, its system
# calls, futex calls and context switches per artifact (the CPU figure is
# noisy on a shared machine; these counts move far less between runs).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/sandbox.sh
build=${1:-build}
files=${2:-2000}
sandbox=$(mktemp -d /tmp/varnok-dlcost-XXXXXX)
mkdir -p "$sandbox"/{identity,stage,log,state,root,tls}
printf 'bench-token\n' >"$sandbox/identity/token"
mkdir -p "$sandbox/state/1/files"
{
  echo '{"files": ['
  for ((i = 1; i <= files; i++)); do
    printf 'file %d\n' "$i" >"$sandbox/state/1/files/f$i"
    sep=$([ "$i" -lt "$files" ] && echo , || true)
    printf '{"id": %d, "path": "${ROOT}/r%d/f%d", "source": "files/f%d", "resource": "r%d", "mode": "0644", "owner": "${USER}", "group": "${GROUP}"}%s\n' \
      "$i" $((i % 20)) "$i" "$i" $((i % 20)) "$sep"
  done
  echo ']}'
} >"$sandbox/state/1/state.json"
trap 'kill $agent $cp ${counter:-} 2>/dev/null; wait 2>/dev/null; rm -rf "$sandbox"' EXIT

start_controlplane "$build/tools/varnok-controlplane" "$sandbox"
agent_conf "$sandbox" "$port" >"$sandbox/varnok.conf"
env ${VARNOK_CPUPROFILE:+CPUPROFILE=$VARNOK_CPUPROFILE} \
  "$build/varnok" -c "$sandbox/varnok.conf" start -f --pid-file "$sandbox/varnok.pid" >"$sandbox/agent.log" 2>&1 &
agent=$!
tick=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
switches() { cat /proc/"$agent"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }
await() {
  for _ in $(seq 120000); do grep -q "$1" "$sandbox/agent.log" && return 0; sleep 0.005; done
  echo "timed out waiting for: $1" >&2
  return 1
}
await 'downloading artifacts for manifest'
s0=$(switches); c0=$(cpu "$agent"); t0=$(date +%s.%N)
if [ -n "${VARNOK_COUNTS:-}" ]; then
  perf stat -x, -o "$sandbox/counts" -e context-switches,raw_syscalls:sys_enter,syscalls:sys_enter_futex \
    -p "$agent" 2>/dev/null &
  counter=$!
fi
await "downloaded $files of $files"
c1=$(cpu "$agent"); s1=$(switches); t1=$(date +%s.%N)
if [ -n "${counter:-}" ]; then
  kill -INT "$counter" && wait "$counter" || true
  counts=$(awk -F, -v n="$files" '$3 ~ /context-switches|sys_enter/ {name[$3] = $1}
    END { printf "per artifact: %.1f system calls, %.1f futex calls, %.1f context switches\n",
      name["raw_syscalls:sys_enter"] / n, name["syscalls:sys_enter_futex"] / n, name["context-switches"] / n }' \
    "$sandbox/counts")
fi
awk -v a="$t0" -v b="$t1" -v c=$((c1 - c0)) -v t="$tick" -v n="$files" -v cp="$(cpu "$cp")" -v s=$((s1 - s0)) 'BEGIN {
  printf "download of %d artifacts: wall %.2f s, agent cpu %.2f s = %.3f s per 1,000; control plane cpu %.2f s; agent context switches %d\n",
    n, b - a, c / t, c / t / n * 1000, cp / t, s }'
[ -z "${counts:-}" ] || echo "$counts"
await 'processing completed successfully' || true
