#!/usr/bin/env bash
# Idle cost of the foreground agent: after it has applied the example
# desired state from the local control plane, samples its resident memory
# and CPU time while it holds the push stream open with nothing to do.
# Usage: bench/agent_idle.sh [build-dir] [seconds]   (defaults: build 600)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-600}
sandbox=$(mktemp -d /tmp/varnok-idle-XXXXXX)
mkdir -p "$sandbox"/{identity,stage,log,state,root,tls}
printf 'idle-token\n' >"$sandbox/identity/token"
cp -r tools/controlplane/example/1 "$sandbox/state/1"
trap 'kill $agent $cp 2>/dev/null; wait 2>/dev/null; rm -rf "$sandbox"' EXIT

"$build/tools/varnok-controlplane" --tls-dir "$sandbox/tls" --listen 127.0.0.1:0 \
  --state-dir "$sandbox/state" --install-root "$sandbox/root" >"$sandbox/cp.log" 2>&1 &
cp=$!
for _ in $(seq 100); do grep -q '^listening on ' "$sandbox/cp.log" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$sandbox/cp.log" | head -n 1)
cat >"$sandbox/varnok.conf" <<CONF
[Endpoint]
Address = 127.0.0.1
Port = $port
[TLS]
PublicKeyFile = $sandbox/identity/client.pub
PrivateKeyFile = $sandbox/identity/client.key
CaFile = $sandbox/tls/ca.pem
[Token]
File = $sandbox/identity/token
[HashID]
File = $sandbox/identity/hashid
[Stage]
DirPath = $sandbox/stage/
ChangesetRemovePath = $sandbox/stage/changeset_rm_path
ChangesetAddPath = $sandbox/stage/changeset_add_path
ArtifactList = $sandbox/stage/artifact_list
StartupFlagPath = $sandbox/stage/startup_flag
[Services]
LogFile = $sandbox/log/edge-services.log
CONF
"$build/varnok" -c "$sandbox/varnok.conf" start -f --pid-file "$sandbox/varnok.pid" >"$sandbox/agent.log" 2>&1 &
agent=$!
for _ in $(seq 600); do
  grep -q 'processing completed successfully' "$sandbox/agent.log" && break
  sleep 0.1
done

tick=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$agent/status"; }
vsz() { awk '/VmSize/ {print $2}' "/proc/$agent/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$agent/status"; }
c0=$(cpu)
sleep "$secs"
c1=$(cpu)
echo "idle ${secs}s: cpu $(( (c1 - c0) * 1000 / tick )) ms, rss $(rss) KiB, address space $(vsz) KiB, threads $(threads)"
