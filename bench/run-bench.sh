#!/bin/bash
# The Kestrune agent under check load next to two real monitoring agents, in one run.
#
#   bench/run-bench.sh [N_LIST] [SECONDS]
#   (the live, dead-target and idle tables in one command: bench/tables.sh;
#   bench/README.md lists the runs by hand)
#     N_LIST   comma-separated assignment counts (default 1000,5000)
#     SECONDS  measurement window of each load run (default 240: a peer
#              agent refreshes its item list every 120 s, and a window that
#              leaves that work out flatters it)
#   environment:
#     WORK=/tmp/kestrune-bench   results go to WORK/results/<UTC stamp>/
#     PEER_BENCH=<repo>/../shared/peer-bench   the peer agents' harness
#     PEERS=1                    0 skips the peer agents
#     WARMUP=30
#     PORT_BASE                  first target port. By default the targets sit
#                                below the ephemeral port range
#                                (/proc/sys/net/ipv4/ip_local_port_range),
#                                from 11000 (above the peer's 10051), or above
#                                it when they do not fit below; a given base
#                                whose targets reach into the range is refused
#     FLOOR=1                    the floor row: bench/floor_connect.c, a bare
#                                loop of socket/connect/close at the same rate
#                                (N checks per 10 s on the same kind of
#                                listeners), sampled like the agents; paired,
#                                it runs in the pair's window, and the summary
#                                reads ours against it (ours / floor). Its
#                                one-shot cost per connect comes from the peer
#                                harness's connect_cost.c beside it. 0 skips it
#     IDLE=0                     1 adds, per round, the idle agent: connected,
#                                no assignments, its threads by name
#                                (OUT/idle/threads.txt) and by what they run
#                                (thread-roles.txt, through gdb, after the
#                                window); with N_LIST=0 only that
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
SECS=${2:-240}
WORK=${WORK:-/tmp/kestrune-bench}
PEER_BENCH=${PEER_BENCH:-$ROOT/../shared/peer-bench}
PEERS=${PEERS:-1}
WARMUP=${WARMUP:-30}
FLOOR=${FLOOR:-1}
IDLE=${IDLE:-0}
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
CC=${CC:-cc}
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

# Target ports clear of the ephemeral range, so no outgoing connection of an
# agent (or of the floor loop) is handed a port a listener holds, and no
# listener fails to bind one the kernel gave out. 11000 stays above the
# ports the harness itself listens on (8080, 8081, 8443, 10051).
read -r EPH_LOW EPH_HIGH < /proc/sys/net/ipv4/ip_local_port_range
N_MAX=0
for n in ${N_LIST//,/ }; do [ "$n" -gt "$N_MAX" ] && N_MAX=$n; done
if [ -z "${PORT_BASE:-}" ]; then
    if [ $((11000 + N_MAX)) -le "$EPH_LOW" ]; then
        PORT_BASE=11000
    elif [ $((EPH_HIGH + 1 + N_MAX)) -le 65536 ]; then
        PORT_BASE=$((EPH_HIGH + 1))
    else
        log "$N_MAX targets fit neither below nor above the ephemeral range $EPH_LOW-$EPH_HIGH"; exit 1
    fi
elif [ $((PORT_BASE + N_MAX)) -gt "$EPH_LOW" ] && [ "$PORT_BASE" -le "$EPH_HIGH" ]; then
    log "PORT_BASE=$PORT_BASE puts targets into the ephemeral range $EPH_LOW-$EPH_HIGH"; exit 1
elif [ $((PORT_BASE + N_MAX)) -gt 65536 ]; then
    log "PORT_BASE=$PORT_BASE leaves no room for $N_MAX targets"; exit 1
fi

for bin in "$AGENT_BIN" "$BENCH_BIN"; do
    [ -x "$bin" ] || { log "build the benchmark first: cmake --preset bench && cmake --build --preset bench"; exit 1; }
done

# The floor loop and the peer harness's one-shot connect cost, built once.
FLOOR_BIN=$WORK/bin/floor_connect
CONNECT_COST_BIN=$WORK/bin/connect_cost
if [ "$FLOOR" = 1 ]; then
    mkdir -p "$WORK/bin"
    $CC -O2 -o "$FLOOR_BIN" "$HERE/floor_connect.c" &&
        $CC -O2 -o "$CONNECT_COST_BIN" "$PEER_BENCH/connect_cost.c" ||
        { log "cannot build the floor loop"; exit 1; }
fi

# Listeners for ports PORT_BASE.. in namespace $NS, one process per 10,000.
start_listeners() {
    local n=$1 d=$2 b=$PORT_BASE left=$1 c i
    [ "$n" -gt 0 ] || return 0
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

# The agent's threads by name (count, name), as the kernel lists them, and,
# where gdb is at hand, by what each runs (OUT/.../thread-roles.txt, with the
# backtraces beside it): unnamed threads all carry the process's name. gdb
# stops the agent for a moment, so this comes after the window.
thread_names() {
    cat /proc/"$1"/task/*/comm 2>/dev/null | sort | uniq -c | sort -rn > "$2/threads.txt"
    if [ "${3:-}" = roles ] && command -v gdb >/dev/null; then
        $PY "$HERE/thread_roles.py" "$1" --stacks "$2/thread-stacks.txt" > "$2/thread-roles.txt" 2>&1
    fi
}

run_agent() {
    local d=$OUT/kestrune-$1
    if start_agent "$1" "$d"; then
        $PY "$PEER_BENCH/procstat.py" window "$AGENT_PID" "$SECS" > "$d/window.json"
        thread_names "$AGENT_PID" "$d" roles
        await_backend "$d"
    fi
    cleanup
}

# The idle agent: connected, no assignments.
run_idle() {
    local d=$OUT/idle
    if start_agent 0 "$d"; then
        $PY "$PEER_BENCH/procstat.py" window "$AGENT_PID" "$SECS" > "$d/window.json"
        thread_names "$AGENT_PID" "$d" roles
        await_backend "$d"
    fi
    cleanup
}

# The floor loop on N listeners of its own, in a namespace of its own. Sets
# FLOOR_PID.
start_floor() {
    local n=$1 d=$2
    FLOOR_PID=""
    mkdir -p "$d"
    new_namespace
    start_listeners "$n" "$d" || return 1
    ip netns exec "$NS" "$FLOOR_BIN" "$PORT_BASE" "$n" > "$d/floor.json" 2> "$d/floor.log" &
    FLOOR_PID=$!
    PIDS+=($FLOOR_PID)
    log "floor loop N=$n pid $FLOOR_PID"
}

# After the window: the loop's own counts, and what one connect costs at
# full speed (the peer harness's figure), on a port of the same listeners.
finish_floor() {
    local d=$1
    kill "$FLOOR_PID" 2>/dev/null
    wait "$FLOOR_PID" 2>/dev/null
    ip netns exec "$NS" "$CONNECT_COST_BIN" "$PORT_BASE" 10000 > "$d/connect_cost.json" 2>> "$d/floor.log"
}

run_floor() {
    local d=$OUT/floor-$1
    if start_floor "$1" "$d"; then
        sleep 5
        $PY "$PEER_BENCH/procstat.py" window "$FLOOR_PID" "$SECS" > "$d/window.json"
        finish_floor "$d"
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
    local agent=$1 n=$2 d=$OUT/pair-$1-$2 pid fpid=""
    FLOOR_PID=""
    if [ "$FLOOR" = 1 ] && [ "$HTTPS" = 0 ]; then
        start_floor "$n" "$d/floor" || FLOOR_PID=""
    fi
    if start_peer "$agent" "$n" "$d/$agent" && start_agent "$n" "$d/kestrune"; then
        if kill -0 "$PEER_PID" 2>/dev/null; then
            cp "$d/$agent/mock-stats.json" "$d/$agent/mock-start.json"
            $PY "$PEER_BENCH/procstat.py" window "$PEER_PID" "$SECS" > "$d/$agent/window.json" &
            pid=$!
            if [ -n "$FLOOR_PID" ]; then
                $PY "$PEER_BENCH/procstat.py" window "$FLOOR_PID" "$SECS" > "$d/floor/window.json" &
                fpid=$!
            fi
            $PY "$PEER_BENCH/procstat.py" window "$AGENT_PID" "$SECS" > "$d/kestrune/window.json"
            thread_names "$AGENT_PID" "$d/kestrune"
            wait "$pid"
            if [ -n "$fpid" ]; then
                wait "$fpid"
                NS=${NAMESPACES[0]} finish_floor "$d/floor"
            fi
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
    echo "n_list=$N_LIST seconds=$SECS warmup=$WARMUP rounds=$ROUNDS paired=$PAIRED dead_tcp=$DEAD_TCP dead_snmp=$DEAD_SNMP https=$HTTPS https_fresh=$HTTPS_FRESH floor=$FLOOR idle=$IDLE"
    echo "port_base=$PORT_BASE ephemeral=$EPH_LOW-$EPH_HIGH agent=$AGENT_BIN"
    echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
    echo "kernel=$(uname -r) cpus=$(nproc)"
    echo "git=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)"
} > "$BASE_OUT/env.txt"

for round in $(seq 1 "$ROUNDS"); do
    if [ "$ROUNDS" -gt 1 ]; then
        OUT=$BASE_OUT/round-$round
        mkdir -p "$OUT"
        log "round $round of $ROUNDS"
    fi
    [ "$IDLE" = 1 ] && run_idle
    if [ "$PAIRED" = 1 ]; then
        for n in ${N_LIST//,/ }; do
            [ "$n" -gt 0 ] || continue
            for agent in $PEER_AGENTS; do
                run_pair "$agent" "$n"
            done
            [ "$SCHEDULER" = 1 ] && run_scheduler "$n"
        done
        continue
    fi
    [ "$N_LIST" = 0 ] && continue
    run_peers
    for n in ${N_LIST//,/ }; do
        [ "$n" -gt 0 ] || continue
        run_agent "$n"
        [ "$FLOOR" = 1 ] && [ "$HTTPS" = 0 ] && run_floor "$n"
        [ "$SCHEDULER" = 1 ] && run_scheduler "$n"
    done
done
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >> "$BASE_OUT/env.txt"

$PY "$HERE/summarise.py" "$BASE_OUT" | tee "$BASE_OUT/summary.md"
log "results in $BASE_OUT"
