#!/bin/bash
# The load tables in one command, on the tree this script is in: builds the
# bench preset, then runs in turn
#   live   TCP checks at 5,000 and 20,000, ours beside zabbix_agentd and the
#          floor loop in one window, 3 rounds (PAIRED=1 ROUNDS=3)
#   dead   3,000 silent TCP + 2,000 silent SNMP checks beside one live check
#   idle   connected, no assignments: threads by name and by what they run
# each with 240 s windows, and prints every summary with the machine's load
# beside it. Results under WORK (default /tmp/kestrune-tables/<UTC stamp>),
# one results folder per series.
#
#   bench/tables.sh                 all three (about 45 minutes)
#   SERIES="dead idle" bench/tables.sh
#   environment: WORK, SECONDS_PER_WINDOW=240, LIVE_N=5000,20000, ROUNDS=3,
#                AGENT_BIN / BENCH_BIN (skip the build and use these), JOBS=3
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
WORK=${WORK:-/tmp/kestrune-tables/$(date -u +%Y%m%dT%H%M%SZ)}
SERIES=${SERIES:-"live dead idle"}
WINDOW=${SECONDS_PER_WINDOW:-240}
LIVE_N=${LIVE_N:-5000,20000}
ROUNDS=${ROUNDS:-3}
JOBS=${JOBS:-3}
if [ -z "${AGENT_BIN:-}" ]; then
    (cd "$ROOT" && cmake --preset bench > /dev/null &&
        cmake --build --preset bench -j "$JOBS" --target kestrune-agent kestrune_sched_bench > /dev/null) ||
        { echo "the bench build failed" >&2; exit 1; }
    AGENT_BIN=$ROOT/build/bench/src/kestrune-agent
    BENCH_BIN=$ROOT/build/bench/bench/kestrune_sched_bench
fi
export AGENT_BIN BENCH_BIN=${BENCH_BIN:-$ROOT/build/bench/bench/kestrune_sched_bench}
mkdir -p "$WORK"
for series in $SERIES; do
    load_before=$(uptime)
    case $series in
        live) WORK=$WORK/live PAIRED=1 ROUNDS=$ROUNDS PEER_AGENTS=zabbix_agentd "$HERE/run-bench.sh" "$LIVE_N" "$WINDOW" ;;
        dead) WORK=$WORK/dead DEAD_TCP=3000 DEAD_SNMP=2000 PEERS=0 FLOOR=0 "$HERE/run-bench.sh" 1 "$WINDOW" ;;
        idle) WORK=$WORK/idle IDLE=1 PEERS=0 "$HERE/run-bench.sh" 0 "$WINDOW" ;;
        *) echo "unknown series $series" >&2; continue ;;
    esac > "$WORK/$series.md" 2> "$WORK/$series.log"
    { echo "load before: $load_before"; echo "load after:  $(uptime)"; } >> "$WORK/$series.md"
    echo "=== $series"
    cat "$WORK/$series.md"
done
echo "results under $WORK"
