#!/usr/bin/env bash
# Cost of a large version, measured from outside (/proc) on the real
# executable against the local control plane over TLS on loopback.
#
# The agent first connects to a control plane with no version and idles;
# then version 1 is published: N small artifacts (1-4 KiB each) in the
# shape VARNOK_SHAPE names, and, once it is applied, version 2:
# the same N artifacts, same contents, a new version number (nothing to
# download; every file is checked and kept). For each version it reports:
#   wall      publication to "processing completed successfully" (includes
#             the control plane reading the new version); update: the
#             agent's own figure, its download and apply phases
#   cpu       user+sys seconds of the agent during the update, and per 1,000 artifacts
#   peak      the largest resident memory during the update (VmHWM after a
#             reset through clear_refs, or VmRSS sampled every 20 ms where
#             the reset is refused)
#   settled   resident memory 3 s after the update, and bytes per artifact
#             over the idle figure
# and the floors measured in the same run on the same files: 2 x `openssl
# dgst -sha256` + `cp -r` (what applying staged files costs the naive
# tools), and one `find -printf '%T@'` stat pass over the installed tree
# (what re-checking an unchanged version costs).
#
# Shapes (VARNOK_SHAPE):
#   grouped   (the default) 40 resources, files in 300 directories
#   flat      every artifact its own resource, all files in one directory
#             (as when each file of a tree has its own scripts or
#             dependencies)
#   flat-long as flat, with paths of about 200 bytes (a directory of
#             about 160 bytes with the sandbox's root, 49-byte names)
#
# Usage: bench/large_version.sh [build-dir] [artifacts] [extra-config-file]
#   Defaults: build 100000. The extra file's lines are appended to the
#   agent's configuration (e.g. a [Scaling] section). VARNOK_KEEP=1 keeps
#   the sandbox. The environment (MALLOC_ARENA_MAX, ...) is passed to the
#   agent; VARNOK_AGENT_ENV adds assignments for the agent alone, e.g.
#   "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libtcmalloc.so.4 HEAPPROFILE=/tmp/h
#   HEAP_PROFILE_TIME_INTERVAL=5" for a heap profile. Each wait is bounded
#   (VARNOK_TIMEOUT seconds per update, default 1200).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/sandbox.sh
build=${1:-build}
n=${2:-100000}
extra=${3:-}
timeout=${VARNOK_TIMEOUT:-1200}
[ -x "$build/varnok" ] && [ -x "$build/tools/varnok-controlplane" ] || {
  echo "build $build first (varnok, tools/varnok-controlplane)" >&2
  exit 1
}

sandbox=$(mktemp -d /tmp/varnok-large-XXXXXX)
agent="" cp=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null
  [ -n "$cp" ] && kill "$cp" 2>/dev/null
  wait 2>/dev/null
  if [ -n "${VARNOK_KEEP:-}" ]; then echo "sandbox kept: $sandbox"; else rm -rf "$sandbox"; fi
}
trap cleanup EXIT
mkdir -p "$sandbox"/{identity,stage,log,state,root,tls,gen}
printf 'bench-token\n' >"$sandbox/identity/token"

shape=${VARNOK_SHAPE:-grouped}
case $shape in grouped | flat | flat-long) ;; *)
  echo "unknown shape $shape (grouped, flat, flat-long)" >&2
  exit 1
  ;;
esac

# Version 1 in gen/1: 1-4 KiB of varied text per file. grouped: sources
# files/dNNN/fNNNNNN, paths in 300 directories under a few top-level trees,
# 40 resources; flat: sources and paths each in one directory, a resource
# per artifact.
python3 - "$sandbox/gen/1" "$n" "$shape" <<'PY'
import json, os, random, sys
out, n, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = random.Random(15)
trees = ["etc/fleet/conf.d", "opt/fleet/share/data", "usr/local/lib/fleet/modules", "var/lib/fleet/assets"]
long_dir = "opt/fleet/releases/edge-services-2026.11.3/share/configuration/generated/per-device/" \
           "site-profiles/northern-region/cabinet-inventory/"
files = []
for i in range(1, n + 1):
    d = i % 300
    if shape == "grouped":
        rel = f"files/d{d:03d}/f{i:06d}"
        path = f"${{ROOT}}/{trees[d % 4]}/group-{d:03d}/item-{i:06d}.conf"
        resource = f"res-{i % 40:02d}"
    else:
        rel = f"files/f{i:06d}"
        if shape == "flat":
            path = f"${{ROOT}}/var/lib/fleet/items/item-{i:06d}.conf"
        else:
            path = f"${{ROOT}}/{long_dir}sensor-calibration-profile-{i:06d}-revision-a.conf"
        resource = f"res-{i:06d}"
    os.makedirs(os.path.dirname(os.path.join(out, rel)), exist_ok=True)
    size = rng.randint(1024, 4096)
    line = f"artifact {i} of the large version, directory {d}\n".encode()
    with open(os.path.join(out, rel), "wb") as f:
        f.write((line * (size // len(line) + 1))[:size])
    files.append({"id": i, "path": path, "source": rel, "resource": resource,
                  "mode": "0644", "owner": "${USER}", "group": "${GROUP}"})
with open(os.path.join(out, "state.json"), "w") as f:
    json.dump({"files": files}, f)
PY
echo "version 1 ($shape): $n artifacts, $(du -sk "$sandbox/gen/1/files" | cut -f1) KiB of contents"

start_controlplane "$build/tools/varnok-controlplane" "$sandbox"
[ -n "$port" ] || { echo "the control plane did not start" >&2; cat "$sandbox/cp.log" >&2; exit 1; }
# A private control plane on loopback: the rate limiter out of the way.
{
  agent_conf "$sandbox" "$port"
  cat <<CONF
[Metrics]
Enabled = true
Port = 0
[Scaling]
RateLimitStart = 100000
RateLimitBurst = 1000
RateLimitMax = 100000
CONF
} >"$sandbox/varnok.conf"
[ -n "$extra" ] && cat "$extra" >>"$sandbox/varnok.conf"

log=$sandbox/agent.log
# shellcheck disable=SC2086
env ${VARNOK_AGENT_ENV:-} "$build/varnok" -c "$sandbox/varnok.conf" start -f --pid-file "$sandbox/varnok.pid" >"$log" 2>&1 &
agent=$!
tick=$(getconf CLK_TCK)
cpu() { awk -v t="$tick" '{printf "%.2f", ($14 + $15) / t}' "/proc/$agent/stat"; }
field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$agent/status"; }
now() { date +%s.%N; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a - b}'; }
metric() { curl -s "http://127.0.0.1:$mport/metrics" | awk -v k="$1" '$1 == k {print $2}'; }

# Idle: connected, session running, nothing to apply.
for _ in $(seq 300); do grep -q 'Starting metrics server on' "$log" && break; sleep 0.1; done
mport=$(grep -o 'Starting metrics server on 127.0.0.1:[0-9]*' "$log" | head -1 | sed 's/.*://')
for _ in $(seq 300); do [ "$(metric 'varnok_session_state{state="running"}')" = "1" ] && break; sleep 0.1; done
sleep 3
idle=$(field VmRSS)
echo "idle: rss $idle KiB"

# update <version>: publishes gen/<version>, waits for it to be applied.
update() {
  local v=$1 hwm_reset=0 sampled=0 t0 c0 t1 c1 peak settled
  echo 5 >"/proc/$agent/clear_refs" 2>/dev/null && hwm_reset=1
  c0=$(cpu)
  t0=$(now)
  mv "$sandbox/gen/$v" "$sandbox/state/$v"
  local deadline=$((SECONDS + timeout))
  while ! grep -q "manifest version $v processing completed successfully" "$log"; do
    if ((SECONDS > deadline)) || [ ! -d "/proc/$agent" ]; then
      echo "version $v was not applied within ${timeout}s" >&2
      tail -5 "$log" >&2
      exit 1
    fi
    if ((hwm_reset == 0)); then
      local r
      r=$(field VmRSS)
      ((r > sampled)) && sampled=$r
    fi
    sleep 0.02
  done
  t1=$(now)
  c1=$(cpu)
  if ((hwm_reset)); then peak=$(field VmHWM); else peak=$sampled; fi
  sleep 3
  settled=$(field VmRSS)
  local cpus
  cpus=$(sub "$c1" "$c0")
  printf 'version %d: wall %ss (update %ss: download %ss, apply %ss), cpu %ss (%s s per 1,000 artifacts), peak rss %d KiB%s, settled rss %d KiB (%d B per artifact over idle)\n' \
    "$v" "$(sub "$t1" "$t0")" "$(metric varnok_last_update_duration_seconds)" \
    "$(metric varnok_last_update_download_duration_seconds)" \
    "$(metric varnok_last_update_apply_duration_seconds)" "$cpus" \
    "$(awk -v c="$cpus" -v n="$n" 'BEGIN {printf "%.3f", c * 1000 / n}')" "$peak" \
    "$([ "$hwm_reset" = 1 ] || echo ' (sampled)')" "$settled" $(((settled - idle) * 1024 / n))
}

update 1
# Version 2: the same files under a new number (hard links: same contents).
mkdir -p "$sandbox/gen/2"
cp -al "$sandbox/state/1/files" "$sandbox/gen/2/files"
cp "$sandbox/state/1/state.json" "$sandbox/gen/2/state.json"
update 2

# Floors on the same files.
files=$sandbox/state/1/files
t0=$(now)
for _ in 1 2; do (cd "$files" && find . -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null); done
cp -r "$files" "$sandbox/floor-copy"
echo "floor: 2 x openssl dgst -sha256 + cp -r: $(sub "$(now)" "$t0")s"
rm -rf "$sandbox/floor-copy"
t0=$(now)
find "$sandbox/root" -printf '%T@\n' >/dev/null
echo "floor: find -printf '%T@' stat pass: $(sub "$(now)" "$t0")s"
