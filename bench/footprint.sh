#!/usr/bin/env bash
# The agent's footprint for the README's table, measured from outside
# (/proc) against the local control plane over TLS on loopback:
#   idle    after applying the example desired state, holding the push stream
#           open for two windows of <idle-seconds>: resident memory, address
#           space, threads, voluntary wake-ups (context switches of all its
#           threads) per minute in each
#   update  a first update of <files> small files with 200 download workers
#           (Scaling: MinWorkers = MaxWorkersNormal = 200; VARNOK_WORKERS
#           sets another count, up to the 1000 the configuration accepts):
#           the peak resident
#           memory, address space and thread count, sampled every 20 ms
# Usage: bench/footprint.sh <agent-exe> [idle-seconds] [files]
#   VARNOK_EMULATOR=qemu-arm-static runs an armhf executable emulated. Then the
#   memory figures are the guest's (see mem below); the thread and wake-up
#   counts are those of the emulator process, one host thread per guest thread.
#   VARNOK_CP_BUILD names the native build holding tools/varnok-controlplane
#   (default: build). VARNOK_THREADS=1 also prints wake-ups per thread name.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/sandbox.sh
exe=$1
secs=${2:-60}
files=${3:-2000}
emu=${VARNOK_EMULATOR:-}
cpbuild=${VARNOK_CP_BUILD:-build}
workers=${VARNOK_WORKERS:-200}

# KiB of resident memory and of address space. For an emulated agent: the
# mappings below 4 GiB, where qemu-arm-static places the 32-bit guest (its
# own code and translation cache live above); the emulator reserves the rest
# of the guest's 4 GiB as inaccessible mappings, so those are not counted
# (nor are the guest's own guard pages, a few KiB per thread).
mem() {
  local pid=$1
  if [ -z "$emu" ]; then
    awk '/^VmRSS/ {r = $2} /^VmSize/ {v = $2} END {print r, v}' "/proc/$pid/status"
    return
  fi
  awk '
    function hex(s,   i, n) { n = 0; s = tolower(s); for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1; return n }
    /^[0-9a-f]+-[0-9a-f]+ / { split($1, a, "-"); lo = hex(a[1]); hi = hex(a[2]); inside = hi <= 4294967296;
                              if (inside && $2 != "---p") v += (hi - lo) / 1024 }
    /^Rss:/ { if (inside) r += $2 }
    END { printf "%d %d\n", r, v }' "/proc/$pid/smaps"
}
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
per_thread() {
  for t in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(cat "$t/comm" 2>/dev/null)" "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null)"
  done | awk '{n[$1] += $2; c[$1]++} END {for (k in n) printf "%s x%d %d\n", k, c[k], n[k]}' | sort
}

sandbox=$(mktemp -d /tmp/varnok-footprint-XXXXXX)
agent="" cp=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null
  [ -n "$cp" ] && kill "$cp" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$sandbox"
}
trap cleanup EXIT

# run <name> <state-writer> <extra-config>: starts a control plane and an
# agent in $sandbox/<name>; leaves their PIDs in $cp and $agent.
run() {
  local d="$sandbox/$1"
  mkdir -p "$d"/{identity,stage,log,state,root,tls}
  printf 'footprint-token\n' >"$d/identity/token"
  "$2" "$d/state"
  start_controlplane "$cpbuild/tools/varnok-controlplane" "$d"
  { agent_conf "$d" "$port"; printf '%s\n' "$3"; } >"$d/varnok.conf"
  $emu "$exe" -c "$d/varnok.conf" start -f --pid-file "$d/varnok.pid" >"$d/agent.log" 2>&1 &
  agent=$!
}
done_update() { grep -q 'processing completed successfully' "$sandbox/$1/agent.log"; }
stop() {
  kill "$agent" "$cp" 2>/dev/null || true
  wait "$agent" "$cp" 2>/dev/null || true
  agent="" cp=""
}

example_state() { cp -r tools/controlplane/example/1 "$1/1"; }
many_files() {
  mkdir -p "$1/1/files"
  {
    echo '{"files": ['
    for ((i = 1; i <= files; i++)); do
      printf 'file %d\n' "$i" >"$1/1/files/f$i"
      sep=$([ "$i" -lt "$files" ] && echo , || true)
      printf '{"id": %d, "path": "${ROOT}/r%d/f%d", "source": "files/f%d", "resource": "r%d", "mode": "0644", "owner": "${USER}", "group": "${GROUP}"}%s\n' \
        "$i" $((i % 20)) "$i" "$i" $((i % 20)) "$sep"
    done
    echo ']}'
  } >"$1/1/state.json"
}

echo "executable: $exe, $(stat -c %s "$exe") bytes${emu:+, under $emu}"

# Idle.
run idle example_state ""
for _ in $(seq 1200); do done_update idle && break; sleep 0.1; done
done_update idle || { echo "the example update did not complete" >&2; exit 1; }
sleep 2
w0=$(wakeups "$agent")
[ -n "${VARNOK_THREADS:-}" ] && per_thread "$agent" >"$sandbox/threads0"
sleep "$secs"
w1=$(wakeups "$agent")
read -r rss vsz < <(mem "$agent")
echo "idle, first ${secs}s: rss $rss KiB, address space $vsz KiB, threads $(threads "$agent"), wake-ups $(((w1 - w0) * 60 / secs))/min"
# The steady state: the next window, after the agent has given its
# start-up pages back (a minute after start, src/app/residency.h) and read
# back those an idle agent runs (each read is a voluntary switch too).
[ -n "${VARNOK_THREADS:-}" ] && per_thread "$agent" >"$sandbox/threads0"
sleep "$secs"
w2=$(wakeups "$agent")
read -r rss vsz < <(mem "$agent")
echo "idle, next ${secs}s: rss $rss KiB, address space $vsz KiB, threads $(threads "$agent"), wake-ups $(((w2 - w1) * 60 / secs))/min"
if [ -n "${VARNOK_THREADS:-}" ]; then
  per_thread "$agent" | join -a2 "$sandbox/threads0" - | awk '{d = $NF - ($3 == "" ? 0 : $3); if (NF == 3) d = $3; print "  " $0 " -> " d}'
  grep -E '^(Rss|Pss|Size)' "/proc/$agent/smaps_rollup" 2>/dev/null | tr '\n' ' '; echo
fi
stop

# The peak of a large first update with the most workers.
run update many_files "[Scaling]
MinWorkers = $workers
MaxWorkersNormal = $workers"
peak_rss=0 peak_vsz=0 peak_threads=0
for _ in $(seq 30000); do
  [ -d "/proc/$agent" ] || break
  read -r rss vsz < <(mem "$agent" 2>/dev/null || echo "0 0")
  th=$(threads "$agent" 2>/dev/null || echo 0)
  ((rss > peak_rss)) && peak_rss=$rss
  ((vsz > peak_vsz)) && peak_vsz=$vsz
  ((th > peak_threads)) && peak_threads=$th
  done_update update && break
  sleep 0.02
done
done_update update || { echo "the update of $files files did not complete" >&2; tail -5 "$sandbox/update/agent.log" >&2; exit 1; }
echo "update of $files files, $workers workers: $(grep -o '"message":"[^"]*using [0-9]* workers"' "$sandbox/update/agent.log" | head -1); peak rss $peak_rss KiB, address space $peak_vsz KiB, threads $peak_threads"
stop
