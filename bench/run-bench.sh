#!/bin/bash
# The Kestrune agent under check load next to two real monitoring agents, in one run.
#
#   bench/run-bench.sh [N_LIST] [SECONDS]
#     N_LIST   comma-separated assignment counts (default 1000,5000)
#     SECONDS  measurement window of each load run (default 120)
#   environment:
#     WORK=/tmp/kestrune-bench   results go to WORK/results/<UTC stamp>/
#     PEER_BENCH=<repo>/../shared/peer-bench   the peer agents' harness
#     PEERS=1                    0 skips the peer agents
#     WARMUP=30 PORT_BASE=20000
#     AGENT_BIN=build/bench/src/kestrune-agent   the bench preset: the release
#                                preset's settings, which the demo runs too
#     SCHEDULER=0                1 also runs the scheduler alone in one process
#     ROUNDS=1                   more runs every agent that many times in turn
#                                (OUT/round-K each) and adds the median CPU and
#                                PSS of each over the rounds: on a noisy host
#                                one window is not a ranking
#     BENCH_BIN=build/bench/bench/kestrune_sched_bench
#     PAIRED=0                   1 runs ours at the same time as each peer
#                                agent (OUT/pair-PEER-N), each in a namespace
#                                of its own, and reports CPU side by side: both
#                                windows see the same host, where windows of
#                                one agent run in turn differ by up to 40 %
#                                here. Replaces the runs in turn.
#     PEER_AGENTS="zabbix_agentd zabbix_agent2"   the peers paired with ours
#     DEAD_TCP=0 DEAD_SNMP=0     silent targets beside the live ones: TCP checks
#                                to 127.0.0.2:22 and SNMP checks to
#                                127.0.0.2:161, whose packets the namespace
#                                drops (DEAD_TCP=3000 DEAD_SNMP=2000 PEERS=0
#                                bench/run-bench.sh 1 60: the dead-target run)
#     HTTPS=0                    1: the HTTPS scenario: the N assignments are
#                                HTTPS checks of a local nginx (TLS 1.3, an
#                                RSA-2048 certificate from a test CA that the
#                                run's namespace adds to its system store)
#                                instead of TCP checks;
#                                the summary adds agent CPU per check and the
#                                latencies reported. Read a run against N=1,
#                                the lone check:
#                                HTTPS=1 PEERS=0 bench/run-bench.sh 1,200,1000 60
#     HTTPS_FRESH=0              1: nginx closes every connection after its
#                                answer and issues no session tickets, so
#                                every check costs a whole TLS handshake
#
# Each load run has a network namespace of its own (loopback only), created
# and deleted here; every target is 127.0.0.1. The peer agents run through
# the peer harness (its mock server, listeners, sampling). Ours is the whole
# agent (kestrune-agent run) on the same listeners, connected to a local
# backend that hands it the assignments and counts what arrives
# (count_backend.py), sampled by the same procstat.py; it prints the same
# figures plus the schedule drift of arrivals.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
N_LIST=${1:-1000,5000}
SECS=${2:-120}
WORK=${WORK:-/tmp/kestrune-bench}
PEER_BENCH=${PEER_BENCH:-$ROOT/../shared/peer-bench}
PEERS=${PEERS:-1}
WARMUP=${WARMUP:-30}
PORT_BASE=${PORT_BASE:-20000}
BENCH_BIN=${BENCH_BIN:-$ROOT/build/bench/bench/kestrune_sched_bench}
AGENT_BIN=${AGENT_BIN:-$ROOT/build/bench/src/kestrune-agent}
SCHEDULER=${SCHEDULER:-0}
ROUNDS=${ROUNDS:-1}
PAIRED=${PAIRED:-0}
PEER_AGENTS=${PEER_AGENTS:-"zabbix_agentd zabbix_agent2"}
DEAD_TCP=${DEAD_TCP:-0}
DEAD_SNMP=${DEAD_SNMP:-0}
HTTPS=${HTTPS:-0}
HTTPS_FRESH=${HTTPS_FRESH:-0}
HTTPS_PORT=8443
PY=/usr/bin/python3
BASE_OUT=$WORK/results/$(date -u +%Y%m%dT%H%M%SZ)
OUT=$BASE_OUT
mkdir -p "$OUT"
NS=""
NAMESPACES=()
PIDS=()
PEER_WORK=() # working folder:results folder of each peer in the current pair

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    PIDS=()
    for p in "${NAMESPACES[@]}"; do
        ip netns pids "$p" 2>/dev/null | xargs -r kill -9 2>/dev/null
        ip netns del "$p" 2>/dev/null
        rm -rf "/etc/netns/$p"
    done
    NAMESPACES=()
    NS=""
}
# Keeps the peers' working folders (their logs) with their results.
collect_peer_work() {
    local w
    for w in "${PEER_WORK[@]}"; do
        cp -r "${w%%:*}" "${w#*:}/work" 2>/dev/null
        rm -rf "${w%%:*}"
    done
    PEER_WORK=()
}
trap 'cleanup; collect_peer_work' EXIT
trap 'log interrupted; exit 130' INT TERM

for bin in "$AGENT_BIN" "$BENCH_BIN"; do
    [ -x "$bin" ] || { log "build the benchmark first: cmake --preset bench && cmake --build --preset bench"; exit 1; }
done

# Listeners for ports PORT_BASE.. in namespace $NS, one process per 10,000.
start_listeners() {
    local n=$1 d=$2 b=$PORT_BASE left=$1 c i
    while [ "$left" -gt 0 ]; do
        c=$(( left < 10000 ? left : 10000 ))
        ip netns exec "$NS" $PY "$PEER_BENCH/tcp_listeners.py" --base "$b" --count "$c" \
            --stats "$d/listener-accepts-$b.txt" 2>> "$d/listener.txt" &
        PIDS+=($!)
        b=$((b + c)); left=$((left - c))
    done
    for i in $(seq 1 100); do
        ip netns exec "$NS" ss -Hltn "sport = :$((PORT_BASE + n - 1))" | grep -q LISTEN && return 0
        sleep 0.1
    done
    log "listeners did not come up"
    return 1
}

new_namespace() {
    NS=kestrune-bench-$$-${#NAMESPACES[@]}
    NAMESPACES+=("$NS")
    ip netns add "$NS" || { log "cannot create namespace $NS"; exit 1; }
    ip -n "$NS" link set lo up
    mkdir -p "/etc/netns/$NS"
    echo "nameserver 127.0.0.1" > "/etc/netns/$NS/resolv.conf"
    # The silent targets' address: whatever reaches it is dropped unanswered.
    if [ $((DEAD_TCP + DEAD_SNMP)) -gt 0 ]; then
        ip netns exec "$NS" iptables -A INPUT -d 127.0.0.2 -j DROP || { log "cannot drop 127.0.0.2"; exit 1; }
    fi
}

# The HTTPS scenario's target in namespace $NS: nginx on 127.0.0.1:HTTPS_PORT
# with a certificate for localhost from a fresh test CA, which the namespace
# trusts through its own copy of /etc/ssl (ip netns exec mounts
# /etc/netns/NS/ssl over /etc/ssl): the bundle gains the CA and the hashed
# directory a link to it, so the agent finds it where it finds every root.
start_https_target() {
    local d=$1 pki=$1/pki hash i
    mkdir -p "$pki"
    PYTHONPATH=$ROOT/tests/peers $PY -c "import sys, tlsutil; tlsutil.make_pki(sys.argv[1])" "$pki" ||
        { log "cannot make the test certificates"; return 1; }
    cp -a /etc/ssl "/etc/netns/$NS/ssl"
    cat "$pki/ca.pem" >> "/etc/netns/$NS/ssl/certs/ca-certificates.crt"
    hash=$(openssl x509 -hash -noout -in "$pki/ca.pem")
    cp "$pki/ca.pem" "/etc/netns/$NS/ssl/certs/$hash.0"
    local reuse="keepalive_timeout 120s;"
    [ "$HTTPS_FRESH" = 1 ] && reuse="keepalive_timeout 0; ssl_session_tickets off; ssl_session_cache off;"
    cat > "$d/nginx.conf" <<NGINX
worker_processes 2;
pid $d/nginx.pid;
error_log $d/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    $reuse
    server {
        listen 127.0.0.1:$HTTPS_PORT ssl;
        ssl_certificate $pki/cert.pem;
        ssl_certificate_key $pki/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        location / { default_type text/plain; return 200 "ok\n"; }
    }
}
NGINX
    if ! command -v nginx >/dev/null; then
      # Only the HTTPS scenario needs it; the package's own service is kept
      # from starting, since the scenario runs nginx in its namespace.
      log "installing nginx for the HTTPS scenario"
      made_policy=0
      if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && made_policy=1
      fi
      DEBIAN_FRONTEND=noninteractive apt-get install -y nginx-light >> "$d/nginx-install.log" 2>&1
      [ "$made_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
    fi
    ip netns exec "$NS" nginx -c "$d/nginx.conf" -p "$d" -g 'daemon off;' 2>> "$d/nginx-error.log" &
    PIDS+=($!)
    for i in $(seq 1 100); do
        ip netns exec "$NS" ss -Hltn "sport = :$HTTPS_PORT" | grep -q LISTEN && return 0
        sleep 0.1
    done
    log "nginx did not come up (see $d/nginx-error.log)"
    return 1
}

# The whole agent, connected to the counting backend, which hands it the
# assignments and measures what arrives. Sets AGENT_PID once the backend's
# window has begun.
start_agent() {
    local n=$1 d=$2 i
    AGENT_PID=""
    mkdir -p "$d"
    new_namespace
    local check_url=()
    if [ "$HTTPS" = 1 ]; then
        start_https_target "$d" || return 1
        check_url=(--check-url "https://localhost:$HTTPS_PORT/")
    else
        start_listeners "$n" "$d" || return 1
    fi
    ip netns exec "$NS" $PY "$HERE/count_backend.py" --count "$n" --port-base "$PORT_BASE" \
        --dead-tcp "$DEAD_TCP" --dead-snmp "$DEAD_SNMP" "${check_url[@]}" \
        --warmup "$WARMUP" --seconds "$SECS" --out "$d/backend.json" > /dev/null 2> "$d/backend.log" &
    PIDS+=($!)
    for i in $(seq 1 100); do
        grep -q listening "$d/backend.log" && break
        sleep 0.1
    done
    ip netns exec "$NS" env -i PATH=/usr/bin:/bin ${AGENT_ENV:-} AGENT_TOKEN=bench \
        BACKEND_WS_URL=ws://127.0.0.1:8080/agent/ws AGENT_IP_ECHO_URLS=http://127.0.0.1:8081/ \
        "$AGENT_BIN" run > "$d/agent.log" 2>&1 &
    PIDS+=($!)
    log "kestrune agent N=$n pid $!; warm-up $WARMUP s, window $SECS s"
    for i in $(seq 1 $(( (WARMUP + 30) * 10 ))); do
        grep -q measuring "$d/backend.log" && break
        sleep 0.1
    done
    grep -q measuring "$d/backend.log" || { log "the agent never took its assignments (see $d)"; return 1; }
    AGENT_PID=${PIDS[-1]}
}

# Waits for the backend's figures of the window that start_agent began.
await_backend() {
    local i
    for i in $(seq 1 300); do
        [ -s "$1/backend.json" ] && break
        sleep 0.1
    done
}

run_agent() {
    local d=$OUT/kestrune-$1
    if start_agent "$1" "$d"; then
        $PY "$PEER_BENCH/procstat.py" window "$AGENT_PID" "$SECS" > "$d/window.json"
        await_backend "$d"
    fi
    cleanup
}

# A peer agent on the peer harness's load (its mock server, listeners and
# configuration), in a namespace of its own. Sets PEER_PID. Its working
# folder is short: zabbix_agent2 binds a unix socket there, and a socket path
# may not exceed 107 bytes.
start_peer() {
    local agent=$1 n=$2 d=$3 work conf i
    PEER_PID=""
    mkdir -p "$d"
    new_namespace
    start_listeners "$n" "$d" || return 1
    ip netns exec "$NS" $PY "$PEER_BENCH/mock_zbx_server.py" --items "$n" --port-base "$PORT_BASE" \
        --delay 10s --stats "$d/mock-stats.json" --series "$d/mock-series.csv" --log "$d/mock.log" &
    PIDS+=($!)
    for i in $(seq 1 100); do
        ip netns exec "$NS" ss -Hltn "sport = :10051" | grep -q LISTEN && break
        sleep 0.1
    done
    work=$(mktemp -d /tmp/kbp.XXXXXX)
    PEER_WORK+=("$work:$d")
    conf=$work/$agent.active.conf
    sed "s#@WORK@#$work#g" "$PEER_BENCH/$agent.active.conf" > "$conf"
    case $agent in
        zabbix_agentd) ip netns exec "$NS" /usr/sbin/zabbix_agentd -f -c "$conf" > "$d/stdout.txt" 2>&1 & ;;
        zabbix_agent2) ip netns exec "$NS" /usr/sbin/zabbix_agent2 -c "$conf" > "$d/stdout.txt" 2>&1 & ;;
        *) log "unknown peer agent $agent"; return 1 ;;
    esac
    PEER_PID=$!
    PIDS+=($PEER_PID)
    log "$agent N=$n pid $PEER_PID"
}

# Ours and one peer at the same time, each on its own listeners, sampled over
# the same window.
run_pair() {
    local agent=$1 n=$2 d=$OUT/pair-$1-$2 pid
    if start_peer "$agent" "$n" "$d/$agent" && start_agent "$n" "$d/kestrune"; then
        if kill -0 "$PEER_PID" 2>/dev/null; then
            cp "$d/$agent/mock-stats.json" "$d/$agent/mock-start.json"
            $PY "$PEER_BENCH/procstat.py" window "$PEER_PID" "$SECS" > "$d/$agent/window.json" &
            pid=$!
            $PY "$PEER_BENCH/procstat.py" window "$AGENT_PID" "$SECS" > "$d/kestrune/window.json"
            wait "$pid"
            cp "$d/$agent/mock-stats.json" "$d/$agent/mock-end.json"
        else
            log "$agent exited during warm-up"
            echo '{"error":"agent exited"}' > "$d/$agent/window.json"
        fi
        await_backend "$d/kestrune"
    fi
    cleanup
    collect_peer_work
}

# The scheduler alone, in one process: how late run starts are against
# their ticks, which the backend can only bound from outside.
run_scheduler() {
    local n=$1 d=$OUT/scheduler-$1 apid
    mkdir -p "$d"
    new_namespace
    start_listeners "$n" "$d" || return
    ip netns exec "$NS" "$BENCH_BIN" --port-base "$PORT_BASE" --count "$n" --warmup "$WARMUP" \
        --seconds "$SECS" > "$d/sched.json" 2> "$d/sched.log" &
    apid=$!
    PIDS+=($apid)
    log "kestrune scheduler N=$n pid $apid; warm-up $WARMUP s, window $SECS s"
    sleep "$WARMUP"
    $PY "$PEER_BENCH/procstat.py" window "$apid" "$SECS" > "$d/window.json"
    wait "$apid"
    cleanup
}

run_peers() {
    [ "$PEERS" = 1 ] || return 0
    log "peer agents: $PEER_BENCH/run-peers.sh $N_LIST $SECS"
    # A short working folder: zabbix_agent2 binds a unix socket there, and a
    # socket path may not exceed 107 bytes.
    local peer_work
    peer_work=$(mktemp -d /tmp/kbp.XXXXXX)
    WORK=$peer_work PHASES=load WARMUP=$WARMUP PORT_BASE=$PORT_BASE \
        "$PEER_BENCH/run-peers.sh" "$N_LIST" "$SECS" > "$OUT/peers.log" 2>&1 || log "peer run failed (see peers.log)"
    mv "$peer_work" "$OUT/peers"
}

{
    echo "date_utc=$(date -u +%FT%TZ)"
    echo "n_list=$N_LIST seconds=$SECS warmup=$WARMUP rounds=$ROUNDS paired=$PAIRED dead_tcp=$DEAD_TCP dead_snmp=$DEAD_SNMP https=$HTTPS https_fresh=$HTTPS_FRESH"
    echo "kernel=$(uname -r) cpus=$(nproc)"
    echo "git=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)"
} > "$BASE_OUT/env.txt"

for round in $(seq 1 "$ROUNDS"); do
    if [ "$ROUNDS" -gt 1 ]; then
        OUT=$BASE_OUT/round-$round
        mkdir -p "$OUT"
        log "round $round of $ROUNDS"
    fi
    if [ "$PAIRED" = 1 ]; then
        for n in ${N_LIST//,/ }; do
            for agent in $PEER_AGENTS; do
                run_pair "$agent" "$n"
            done
            [ "$SCHEDULER" = 1 ] && run_scheduler "$n"
        done
        continue
    fi
    run_peers
    for n in ${N_LIST//,/ }; do
        run_agent "$n"
        [ "$SCHEDULER" = 1 ] && run_scheduler "$n"
    done
done

$PY "$HERE/summarise.py" "$BASE_OUT" | tee "$BASE_OUT/summary.md"
log "results in $BASE_OUT"
