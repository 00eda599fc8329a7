#!/usr/bin/env bash
# Peak resident memory of the agent while it receives and decodes one large
# full manifest, measured from outside (/proc) on the real executable
# against the local control plane over TLS on loopback.
#
# Version 1 is a full manifest of <MiB> mebibytes that lists no artifact:
# its bulk is an unknown key's text, so nothing is downloaded or installed
# and what the agent holds is the document itself. The agent's
# Services.MaxManifestBytes is raised to let it in, unless VARNOK_BOUND=default
# (the document is then refused once the default bound is passed). Reported:
# the document's size, the agent's resident memory before it (idle, holding
# the push stream), its peak (VmHWM) once the update has ended (applied or
# refused), and the peak over the idle figure as a multiple of the document.
#
# VARNOK_SHAPE=artifacts makes the bulk artifacts instead, as the control
# plane writes them (an ID and a 64-digit signature each, about 90 bytes):
# the peak is then taken when the download starts (the artifacts exist
# nowhere, so nothing is downloaded) and holds the decoded target version
# beside the document.
#
# Usage: bench/large_document.sh [build-dir] [MiB]   (defaults: build 400)
#   The wait for the update is bounded (VARNOK_TIMEOUT seconds, default 600).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/sandbox.sh
build=${1:-build}
mib=${2:-400}
timeout=${VARNOK_TIMEOUT:-600}
[ -x "$build/varnok" ] && [ -x "$build/tools/varnok-controlplane" ] || {
  echo "build $build first (varnok, tools/varnok-controlplane)" >&2
  exit 1
}

sandbox=$(mktemp -d /tmp/varnok-document-XXXXXX)
agent="" cp=""
cleanup() {
  [ -n "$agent" ] && kill "$agent" 2>/dev/null
  [ -n "$cp" ] && kill "$cp" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$sandbox"
}
trap cleanup EXIT
mkdir -p "$sandbox"/{identity,stage,log,root,tls,data/manifests,empty/manifests}
printf 'bench-token\n' >"$sandbox/identity/token"

python3 - "$sandbox/data/manifests/1.json" "$mib" "${VARNOK_SHAPE:-text}" <<'PY'
import sys
path, mib, shape = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if shape == "artifacts":
    with open(path, "w") as f:
        f.write('{"version":1,"artifacts":[')
        left, i = mib * 1024 * 1024, 0
        while left > 100:
            entry = '%s{"id":%d,"signature":"%064x"}' % ("," if i else "", 1000000 + i, i * 2654435761)
            f.write(entry)
            left -= len(entry)
            i += 1
        f.write("]}")
    sys.exit(0)
head = b'{"version":1,"artifacts":[],"comment":"'
tail = b'"}'
with open(path, "wb") as f:
    f.write(head)
    left = mib * 1024 * 1024 - len(head) - len(tail)
    block = b"x" * (1 << 20)
    while left > 0:
        n = min(left, len(block))
        f.write(block[:n])
        left -= n
    f.write(tail)
PY
size=$(stat -c %s "$sandbox/data/manifests/1.json")

# The control plane starts with no version; the document is moved in once
# the agent idles, and SIGHUP announces it.
"$build/tools/varnok-controlplane" --tls-dir "$sandbox/tls" --listen 127.0.0.1:0 \
  --data-dir "$sandbox/empty" >"$sandbox/cp.log" 2>&1 &
cp=$!
for _ in $(seq 100); do grep -q '^listening on ' "$sandbox/cp.log" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$sandbox/cp.log" | head -n 1)
[ -n "$port" ] || { echo "control plane did not start" >&2; exit 1; }
{
  agent_conf "$sandbox" "$port"
  [ "${VARNOK_BOUND:-}" = default ] || echo "MaxManifestBytes = $((size + 4096))"
} >"$sandbox/varnok.conf"

"$build/varnok" -c "$sandbox/varnok.conf" --pid-file "$sandbox/varnok.pid" start -f 2>"$sandbox/agent.log" &
agent=$!
for _ in $(seq 300); do grep -q '"running"' "$sandbox/agent.log" 2>/dev/null && break; sleep 0.1; done
sleep 2
idle=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")

mv "$sandbox/data/manifests/1.json" "$sandbox/empty/manifests/1.json"
kill -HUP "$cp"
end=$((SECONDS + timeout))
until grep -q 'manifest version 1 processing completed successfully\|trying to fetch full manifest version 1!\|downloading artifacts for manifest version 1' "$sandbox/agent.log"; do
  [ $SECONDS -lt $end ] || { echo "no update within ${timeout}s" >&2; tail -5 "$sandbox/agent.log" >&2; exit 1; }
  sleep 0.2
done
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
if grep -q 'manifest version 1 processing completed successfully' "$sandbox/agent.log"; then
  outcome=applied
elif grep -q 'downloading artifacts for manifest version 1' "$sandbox/agent.log"; then
  outcome=decoded
else
  outcome=refused
fi
awk -v s="$size" -v i="$idle" -v p="$peak" -v o="$outcome" 'BEGIN {
  printf "document %.1f MiB (" o ")  idle %.1f MiB  peak %.1f MiB  (peak - idle) / document = %.2f\n",
         s / 1048576, i / 1024, p / 1024, (p - i) * 1024 / s
}'
