#!/usr/bin/env bash
# Cost of the foreground agent against the local control plane over TLS:
# the first update (wall time from start, CPU, peak RSS), then its resident
# memory and CPU while it holds the push stream open with nothing to do.
# Usage: bench/agent_cost.sh [build-dir] [files] [idle-seconds]
#   files 0 (default) applies the example desired state; N > 0 applies N
#   small files in 20 resources. Defaults: build 0 600.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/sandbox.sh
build=${1:-build}
files=${2:-0}
secs=${3:-600}
sandbox=$(mktemp -d /tmp/varnok-cost-XXXXXX)
mkdir -p "$sandbox"/{identity,stage,log,state,root,tls}
printf 'bench-token\n' >"$sandbox/identity/token"
if [ "$files" -eq 0 ]; then
  cp -r tools/controlplane/example/1 "$sandbox/state/1"
else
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
fi
trap 'kill $agent $cp 2>/dev/null; wait 2>/dev/null; rm -rf "$sandbox"' EXIT

start_controlplane "$build/tools/varnok-controlplane" "$sandbox"
agent_conf "$sandbox" "$port" >"$sandbox/varnok.conf"
start=$(date +%s.%N)
"$build/varnok" -c "$sandbox/varnok.conf" start -f --pid-file "$sandbox/varnok.pid" >"$sandbox/agent.log" 2>&1 &
agent=$!
for _ in $(seq 6000); do
  grep -q 'processing completed successfully' "$sandbox/agent.log" && break
  sleep 0.1
done

tick=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$agent/status"; }
vsz() { awk '/VmSize/ {print $2}' "/proc/$agent/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$agent/status"; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$agent/status"; }
c0=$(cpu)
echo "update of $(find "$sandbox/root" -type f | wc -l) files: $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}') s from start, cpu $((c0 * 1000 / tick)) ms, peak rss $(hwm) KiB"
sleep "$secs"
c1=$(cpu)
echo "idle ${secs}s: cpu $(( (c1 - c0) * 1000 / tick )) ms, rss $(rss) KiB, address space $(vsz) KiB, threads $(threads)"
