# Sourced by the agent benchmarks: a local control plane over TLS on
# loopback, and the agent's configuration for a sandbox directory <dir>
# (identity/, stage/, log/, state/, root/, tls/ inside it).

# start_controlplane <controlplane executable> <dir>: serves <dir>/state,
# installing into <dir>/root; sets $cp to its PID and $port to its port
# (empty when it did not start within 10 s; its output is in <dir>/cp.log).
start_controlplane() {
  "$1" --tls-dir "$2/tls" --listen 127.0.0.1:0 \
    --state-dir "$2/state" --install-root "$2/root" >"$2/cp.log" 2>&1 &
  cp=$!
  for _ in $(seq 100); do grep -q '^listening on ' "$2/cp.log" && break; sleep 0.1; done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$2/cp.log" | head -n 1)
}

# agent_conf <dir> <port>: prints the agent's configuration for <dir>,
# pointed at the control plane on <port>.
agent_conf() {
  cat <<CONF
[Endpoint]
Address = 127.0.0.1
Port = $2
[TLS]
PublicKeyFile = $1/identity/client.pub
PrivateKeyFile = $1/identity/client.key
CaFile = $1/tls/ca.pem
[Token]
File = $1/identity/token
[HashID]
File = $1/identity/hashid
[Stage]
DirPath = $1/stage/
ChangesetRemovePath = $1/stage/changeset_rm_path
ChangesetAddPath = $1/stage/changeset_add_path
ArtifactList = $1/stage/artifact_list
StartupFlagPath = $1/stage/startup_flag
[Services]
LogFile = $1/log/edge-services.log
CONF
}
