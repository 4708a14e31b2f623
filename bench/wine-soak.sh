#!/bin/bash
# The Windows agent under Wine for a long window with every kind of check,
# against a backend that counts what arrives.
#
#   KESTRUNE_WINEPREFIX=/path/to/prefix bench/wine-soak.sh
#   environment (every figure tunable, so DURATION=120 checks the harness):
#     DURATION=3600      measurement window, seconds
#     WARMUP=60          from the first hello to the start of the window
#     SLOPE_AFTER=600    the RSS slope is fitted from this far into the window
#     SAMPLE_EVERY=7     seconds between samples of the agent and wineserver;
#                        not a divisor of the checks' interval, so samples do
#                        not ride one phase of each tick's burst
#     TCP=200            TCP checks of loopback listeners (PORT_BASE..)
#     HTTP_SILENT=10     HTTP checks of a server that accepts and never answers
#     HTTP_LIVE=10       HTTP checks of a server that answers 200
#     ICMP=10            ICMP echo checks of 127.0.0.1, 127.0.0.2, ...
#     SNMP=10            SNMPv2c GETs of a loopback snmpd
#     INTERVAL=10        every check's interval, seconds
#     HTTP_LIMIT=30      an HTTP check's own time limit: a silent target's
#                        result comes once per limit rounded up to whole
#                        intervals plus one interval, and is counted so
#     INVENTORY_EVERY=300   seconds between inventory requests of the backend
#     PORT_BASE          first TCP target port; by default below the
#                        namespace's ephemeral port range
#     AGENT_EXE=build/windows/src/kestrune-agent.exe (the windows preset)
#     WORK=/tmp/kestrune-soak   results go to WORK/results/<UTC stamp>/
#     BACKTRACES=0       1: every Wine thread's backtrace after the window
#                        (wine-backtraces.txt)
#     WINEDEBUG          passed on; Wine's default keeps its fixme lines in
#                        agent.log, which is where its gaps show
#
# Everything runs in one network namespace made here, with loopback only:
# wineserver owns the sockets of every Wine process, so it starts there too,
# on the given prefix and no other. The agent's own figures come from /proc
# (RSS, threads, fds, CPU), wineserver's beside them; the backend counts
# results per assignment, reconnects, heartbeats and inventory reports.
# summary.md holds the table against the soak's targets.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
PEER_BENCH=${PEER_BENCH:-$ROOT/../shared/peer-bench}
DURATION=${DURATION:-3600}
WARMUP=${WARMUP:-60}
SLOPE_AFTER=${SLOPE_AFTER:-600}
SAMPLE_EVERY=${SAMPLE_EVERY:-7}
TCP=${TCP:-200}
HTTP_SILENT=${HTTP_SILENT:-10}
HTTP_LIVE=${HTTP_LIVE:-10}
ICMP=${ICMP:-10}
SNMP=${SNMP:-10}
INTERVAL=${INTERVAL:-10}
HTTP_LIMIT=${HTTP_LIMIT:-30}
INVENTORY_EVERY=${INVENTORY_EVERY:-300}
AGENT_EXE=${AGENT_EXE:-$ROOT/build/windows/src/kestrune-agent.exe}
WORK=${WORK:-/tmp/kestrune-soak}
SILENT_PORT=18080
LIVE_PORT=18081
SNMP_PORT=16100
PY=/usr/bin/python3
WINE64=/usr/lib/wine/wine64

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }

[ -n "${KESTRUNE_WINEPREFIX:-}" ] || { log "set KESTRUNE_WINEPREFIX to this run's own Wine prefix"; exit 1; }
[ -f "$AGENT_EXE" ] || { log "build the agent first: cmake --preset windows && cmake --build --preset windows --target kestrune-agent"; exit 1; }
export WINEPREFIX=$KESTRUNE_WINEPREFIX
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

# Ports below the ephemeral range, so no target can collide with a port the
# kernel hands out for an outgoing connection.
read -r EPH_LOW EPH_HIGH < /proc/sys/net/ipv4/ip_local_port_range
PORT_BASE=${PORT_BASE:-$((EPH_LOW - TCP - 1000))}
if [ $((PORT_BASE + TCP)) -gt "$EPH_LOW" ] && [ "$PORT_BASE" -le "$EPH_HIGH" ]; then
    log "PORT_BASE=$PORT_BASE puts TCP targets into the ephemeral range $EPH_LOW-$EPH_HIGH"
    exit 1
fi

OUT=$WORK/results/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$OUT"
NS=kestrune-soak-$$
PIDS=()

cleanup() {
    local p
    # wineserver first: it ends the Wine processes of this prefix in order.
    ip netns exec "$NS" env WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
    ip netns pids "$NS" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$NS" 2>/dev/null
    rm -rf "/etc/netns/$NS"
}
trap cleanup EXIT
trap 'log interrupted; exit 130' INT TERM

ip netns add "$NS" || { log "cannot create namespace $NS"; exit 1; }
ip -n "$NS" link set lo up
mkdir -p "/etc/netns/$NS"
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost\n' > "/etc/netns/$NS/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' > "/etc/netns/$NS/resolv.conf"
in_ns() { ip netns exec "$NS" "$@"; }
# A wineserver of this prefix outside the namespace would own the agent's
# sockets there; the prefix is made (once) and served here.
prefix_served() {
    local p
    for p in $(pgrep -x wineserver64); do
        tr '\0' '\n' < /proc/$p/environ 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && return 0
    done
    return 1
}
if prefix_served; then
    log "a wineserver of $WINEPREFIX is already running; stop it first (WINEPREFIX=$WINEPREFIX wineserver -k)"
    exit 1
fi
in_ns "$ROOT/scripts/wine-prefix" || exit 1

await_listen() { # proto port what
    local i
    for i in $(seq 1 100); do
        in_ns ss -Hl"$1"n "sport = :$2" | grep -q . && return 0
        sleep 0.1
    done
    log "$3 did not come up"
    exit 1
}

{
    echo "date_utc=$(date -u +%FT%TZ)"
    echo "duration=$DURATION warmup=$WARMUP slope_after=$SLOPE_AFTER sample_every=$SAMPLE_EVERY interval=$INTERVAL"
    echo "tcp=$TCP http_silent=$HTTP_SILENT http_live=$HTTP_LIVE icmp=$ICMP snmp=$SNMP inventory_every=$INVENTORY_EVERY port_base=$PORT_BASE"
    echo "kernel=$(uname -r) cpus=$(nproc) wine=$($WINE64 --version 2>/dev/null)"
    echo "git=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null) exe=$AGENT_EXE"
    echo "load_start=$(cut -d' ' -f1-3 /proc/loadavg)"
} > "$OUT/env.txt"

# Targets.
if [ "$TCP" -gt 0 ]; then
    ip netns exec "$NS" $PY "$PEER_BENCH/tcp_listeners.py" --base "$PORT_BASE" --count "$TCP" \
        --stats "$OUT/listener-accepts.txt" 2>> "$OUT/listener.txt" &
    PIDS+=($!)
    await_listen t $((PORT_BASE + TCP - 1)) "TCP listeners"
fi
ip netns exec "$NS" $PY "$HERE/soak_targets.py" --silent-port $SILENT_PORT --live-port $LIVE_PORT \
    --stats "$OUT/http-targets.json" 2>> "$OUT/http-targets.log" &
PIDS+=($!)
await_listen t $LIVE_PORT "HTTP targets"
if [ "$SNMP" -gt 0 ]; then
    mkdir -p "$OUT/snmpd/state"
    printf 'rocommunity public 127.0.0.1\nsysDescr Kestrune soak target on loopback\nsysName soak\n' \
        > "$OUT/snmpd/snmpd.conf"
    ip netns exec "$NS" env SNMP_PERSISTENT_DIR="$OUT/snmpd/state" SNMPCONFPATH="$OUT/snmpd" MIBS="" \
        /usr/sbin/snmpd -f -Lf "$OUT/snmpd/snmpd.log" -C -m "" -c "$OUT/snmpd/snmpd.conf" \
        -p "$OUT/snmpd/snmpd.pid" "udp:127.0.0.1:$SNMP_PORT" < /dev/null &
    PIDS+=($!)
    await_listen u $SNMP_PORT "snmpd"
fi

# The assignment list; "period" and "kind" are the backend's own, never sent.
$PY - "$OUT/assignments.json" <<PY
import json, math, sys
iv = $INTERVAL
silent_period = (math.ceil($HTTP_LIMIT / iv) + 1) * iv
plan = []
def add(kind, n, target_type, config, period=iv):
    for i in range(n):
        plan.append({"assignmentId": "%s-%d" % (kind, i), "targetId": "%s-%d" % (kind, i),
                     "intervalSec": iv, "targetType": target_type, "config": config(i),
                     "kind": kind, "period": period})
add("tcp", $TCP, "tcp", lambda i: {"host": "127.0.0.1", "port": $PORT_BASE + i})
add("http-silent", $HTTP_SILENT, "http", lambda i: {"url": "http://127.0.0.1:$SILENT_PORT/soak/%d" % i},
    silent_period)
add("http-live", $HTTP_LIVE, "http", lambda i: {"url": "http://127.0.0.1:$LIVE_PORT/soak/%d" % i})
add("icmp", $ICMP, "icmp", lambda i: {"host": "127.0.0.%d" % (i % 250 + 1)})
add("snmp", $SNMP, "snmp", lambda i: {"host": "127.0.0.1", "port": $SNMP_PORT, "community": "public",
                                      "oids": ["1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.5.0"]})
json.dump(plan, open(sys.argv[1], "w"), indent=1)
PY

ip netns exec "$NS" $PY "$HERE/soak_backend.py" --assignments "$OUT/assignments.json" --warmup "$WARMUP" \
    --seconds "$DURATION" --inventory-every "$INVENTORY_EVERY" --out "$OUT/backend.json" \
    --series "$OUT/backend-series.csv" > /dev/null 2> "$OUT/backend.log" &
PIDS+=($!)
await_listen t 8080 "the backend"

# (Each process started in the background is ip netns exec itself, which
# execs the command: its PID is the command's, which the agent's must be.)
# wineserver in the namespace, persistent, with Wine's own services started
# before the agent so that none of them is the agent's child.
in_ns env WINEPREFIX="$WINEPREFIX" wineserver -p > "$OUT/wineserver.log" 2>&1
in_ns env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all $WINE64 cmd.exe /c exit < /dev/null > /dev/null 2>&1
WINESERVER_PID=""
for p in $(ip netns pids "$NS"); do
    case $(cat /proc/$p/comm 2>/dev/null) in wineserver*) WINESERVER_PID=$p ;; esac
done
[ -n "$WINESERVER_PID" ] || { log "no wineserver in the namespace"; exit 1; }

ip netns exec "$NS" env -i PATH=/usr/bin:/bin HOME="$HOME" WINEPREFIX="$WINEPREFIX" WINEDLLOVERRIDES="$WINEDLLOVERRIDES" \
    ${WINEDEBUG:+WINEDEBUG=$WINEDEBUG} AGENT_TOKEN=soak KESTRUNE_INSTANCE_NAME=KestruneSoak \
    BACKEND_WS_URL=ws://127.0.0.1:8080/agent/ws AGENT_IP_ECHO_URLS=http://127.0.0.1:8081/ \
    $WINE64 "$AGENT_EXE" run > "$OUT/agent.log" 2>&1 < /dev/null &
AGENT_PID=$!
PIDS+=($AGENT_PID)
log "agent pid $AGENT_PID, wineserver pid $WINESERVER_PID; warm-up $WARMUP s, window $DURATION s; results in $OUT"
for i in $(seq 1 $(( (WARMUP + 60) * 10 ))); do
    grep -q measuring "$OUT/backend.log" && break
    kill -0 "$AGENT_PID" 2>/dev/null || { log "the agent exited (see $OUT/agent.log)"; exit 1; }
    sleep 0.1
done
grep -q measuring "$OUT/backend.log" || { log "the agent never connected (see $OUT)"; exit 1; }

$PY "$HERE/soak_sample.py" --agent "$AGENT_PID" --wineserver "$WINESERVER_PID" --seconds "$DURATION" \
    --every "$SAMPLE_EVERY" --slope-after "$SLOPE_AFTER" --series "$OUT/samples.csv" --out "$OUT/samples.json"
# Wine's own view of the agent's threads at the end of the window, and (with
# BACKTRACES=1, after the window, since winedbg stops each process it walks)
# every Wine thread's backtrace.
in_ns env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all winedbg --command "info thread" > "$OUT/wine-threads.txt" 2>&1
if [ "${BACKTRACES:-0}" = 1 ]; then
    in_ns env WINEPREFIX="$WINEPREFIX" WINEDEBUG=-all timeout 300 winedbg --command "bt all" \
        > "$OUT/wine-backtraces.txt" 2>&1
fi
for i in $(seq 1 300); do
    [ -s "$OUT/backend.json" ] && break
    sleep 0.1
done
echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/env.txt"
$PY "$HERE/soak_summary.py" "$OUT" | tee "$OUT/summary.md"
log "results in $OUT"
