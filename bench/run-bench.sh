#!/bin/bash
# Kestrune scheduler load next to two real monitoring agents, in one run.
#
#   bench/run-bench.sh [N_LIST] [SECONDS]
#     N_LIST   comma-separated assignment counts (default 1000,5000)
#     SECONDS  measurement window of each load run (default 120)
#   environment:
#     WORK=/tmp/kestrune-bench   results go to WORK/results/<UTC stamp>/
#     PEER_BENCH=<repo>/../shared/peer-bench   the peer agents' harness
#     PEERS=1                    0 skips the peer agents
#     WARMUP=30 PORT_BASE=20000
#     BENCH_BIN=build/bench/bench/kestrune_sched_bench
#
# Each load run has a network namespace of its own (loopback only), created
# and deleted here; every target is 127.0.0.1. The peer agents run through
# the peer harness (its mock server, listeners, sampling); ours runs the
# scheduler with the real TCP check and the wire encoder on the same
# listeners, sampled by the same procstat.py, and prints the same figures
# plus how late tick-driven runs start.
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
PY=/usr/bin/python3
OUT=$WORK/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$OUT"
NS=""
PIDS=()

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    PIDS=()
    if [ -n "$NS" ]; then
        ip netns pids "$NS" 2>/dev/null | xargs -r kill -9 2>/dev/null
        ip netns del "$NS" 2>/dev/null
        rm -rf "/etc/netns/$NS"
        NS=""
    fi
}
trap cleanup EXIT
trap 'log interrupted; exit 130' INT TERM

[ -x "$BENCH_BIN" ] || { log "build the benchmark first: cmake --preset bench && cmake --build --preset bench"; exit 1; }

if [ "$PEERS" = 1 ]; then
    log "peer agents: $PEER_BENCH/run-peers.sh $N_LIST $SECS"
    WORK=$OUT/peers PHASES=load WARMUP=$WARMUP PORT_BASE=$PORT_BASE \
        "$PEER_BENCH/run-peers.sh" "$N_LIST" "$SECS" > "$OUT/peers.log" 2>&1 || log "peer run failed (see peers.log)"
fi

{
    echo "date_utc=$(date -u +%FT%TZ)"
    echo "n_list=$N_LIST seconds=$SECS warmup=$WARMUP"
    echo "kernel=$(uname -r) cpus=$(nproc)"
    echo "git=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null)"
} > "$OUT/env.txt"

for n in ${N_LIST//,/ }; do
    d=$OUT/kestrune-$n
    mkdir -p "$d"
    NS=kestrune-bench-$$
    ip netns add "$NS" || { log "cannot create namespace $NS"; exit 1; }
    ip -n "$NS" link set lo up
    mkdir -p "/etc/netns/$NS"
    echo "nameserver 127.0.0.1" > "/etc/netns/$NS/resolv.conf"
    b=$PORT_BASE left=$n
    while [ "$left" -gt 0 ]; do
        c=$(( left < 10000 ? left : 10000 ))
        ip netns exec "$NS" $PY "$PEER_BENCH/tcp_listeners.py" --base "$b" --count "$c" \
            --stats "$d/listener-accepts-$b.txt" 2>> "$d/listener.txt" &
        PIDS+=($!)
        b=$((b + c)); left=$((left - c))
    done
    for i in $(seq 1 100); do
        ip netns exec "$NS" ss -Hltn "sport = :$((PORT_BASE + n - 1))" | grep -q LISTEN && break
        sleep 0.1
    done
    ip netns exec "$NS" "$BENCH_BIN" --port-base "$PORT_BASE" --count "$n" --warmup "$WARMUP" \
        --seconds "$SECS" > "$d/sched.json" 2> "$d/sched.log" &
    apid=$!
    PIDS+=($apid)
    log "kestrune N=$n pid $apid; warm-up $WARMUP s, window $SECS s"
    sleep "$WARMUP"
    $PY "$PEER_BENCH/procstat.py" window "$apid" "$SECS" > "$d/window.json"
    wait "$apid"
    cleanup
done

$PY "$HERE/summarise.py" "$OUT" | tee "$OUT/summary.md"
log "results in $OUT"
