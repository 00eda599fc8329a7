#!/usr/bin/env bash
# Cost of the agent's local HTTP endpoints, measured from outside with wrk
# on loopback against a foreground agent whose control plane is absent (it
# keeps retrying; the endpoints serve meanwhile):
#   relay     requests per second to POST /trace (an unknown trace ID: the
#             full path through the server and the handler, answered 400),
#             and the agent's CPU per 10,000 requests
#   metrics   the same for GET /metrics
#   rss       resident memory with 256 keep-alive connections busy on the
#             relay, and after they close
#   idle      voluntary context switches of all the agent's threads and the
#             syscalls strace counts over <idle-seconds> with all three
#             endpoints enabled and no client
# Usage: bench/http_endpoints.sh <agent-exe> [seconds per run, default 10] [idle-seconds, default 20]
set -euo pipefail
exe=$(realpath "$1")
secs=${2:-10}
idle=${3:-20}
dir=$(mktemp -d /tmp/varnok-http-XXXXXX)
pid=
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/stage"
echo token >"$dir/token"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 -subj /CN=bench 2>/dev/null
cat >"$dir/varnok.conf" <<CONF
[Endpoint]
	Address = 127.0.0.1
	Port = 1
	ConnectRetrySec = 5
	ChallengeRetrySec = 5
[TLS]
	PublicKeyFile = $dir/client.pub
	PrivateKeyFile = $dir/client.key
	CaFile = $dir/ca.pem
[Token]
	File = $dir/token
[HashID]
	File = $dir/hashid
[Stage]
	DirPath = $dir/stage/
	ChangesetRemovePath = $dir/stage/rm
	ChangesetAddPath = $dir/stage/add
	ArtifactList = $dir/stage/list
	StartupFlagPath = $dir/stage/flag
[Services]
	LogFile = $dir/services.log
[Daemon]
	PIDFile = $dir/default.pid
[TraceServer]
	Enabled = true
	Port = 19888
[PProf]
	Enabled = true
	Port = 19887
[Metrics]
	Enabled = true
	Port = 19889
CONF
if ss -ltn | grep -qE ':1988[789] '; then
  echo "bench/http_endpoints.sh: a port of 19887-19889 is taken" >&2
  exit 1
fi
"$exe" -c "$dir/varnok.conf" start -f --pid-file "$dir/p.pid" >"$dir/agent.log" 2>&1 &
pid=$!
for _ in $(seq 100); do curl -s -o /dev/null -m 1 http://127.0.0.1:19889/metrics && break; sleep 0.1; done

cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
cat >"$dir/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"traceId":"unknown","message":"m"}'
wrk.headers["Content-Type"] = "application/json"
LUA
hz=$(getconf CLK_TCK)
load() {  # name url connections [script]
  local name=$1 url=$2 conns=$3 script=${4:-}
  local c0 c1 out reqs
  c0=$(cpu)
  out=$(wrk -t2 -c"$conns" -d"${secs}s" ${script:+-s "$script"} "$url")
  c1=$(cpu)
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  echo "$name: $(echo "$out" | awk '/Requests\/sec/ {print $2}') requests/s, $reqs requests," \
    "$(awk -v c=$((c1 - c0)) -v r="$reqs" -v hz="$hz" 'BEGIN {printf "%.3f", c / hz / r * 10000}') CPU s per 10,000;" \
    "$(echo "$out" | grep -E 'Socket errors|Non-2xx' | tr '\n' ' ')"
}
sleep 3
echo "rss at rest: $(rss) kB"
load relay http://127.0.0.1:19888/trace 64 "$dir/post.lua"
load metrics http://127.0.0.1:19889/metrics 16
( wrk -t2 -c256 -d"${secs}s" -s "$dir/post.lua" http://127.0.0.1:19888/trace >/dev/null ) &
load256=$!
sleep $((secs / 2))
echo "rss under 256 connections: $(rss) kB"
wait "$load256"
sleep 1
echo "rss after: $(rss) kB"
sleep 2
vcs() { cat /proc/"$pid"/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
v0=$(vcs)
sleep "$idle"
v1=$(vcs)
echo "idle: $((v1 - v0)) voluntary context switches in ${idle}s ($(ls /proc/$pid/task | wc -l) threads)"
timeout "$idle" strace -f -c -p "$pid" -o "$dir/strace" >/dev/null 2>&1 || true
echo "idle syscalls in ${idle}s: $(awk '/total/ {print $4}' "$dir/strace") ($(grep -E 'epoll_wait|futex|clock_nanosleep' "$dir/strace" | awk '{printf "%s %s; ", $NF, $4}'))"
