# A real HEP collector for the tests, sourced by tests/hep/*_test.sh and the
# live tests: Kamailio's sipcapture module storing what it receives into an
# SQLite database, in a network namespace (its loopback only).
#
#   hep_collector_start NS udp|tcp PORT DIR   start one, wait until it listens
#   hep_collector_stop                        stop it (also done on exit by
#                                             hep_collector_cleanup)
#   hep_sql SQL                               query its tables (sip_capture,
#                                             rtcp_capture), fields split by |
#   hep_wait_rows TABLE COUNT SECONDS         until TABLE holds COUNT rows
#
# One instance takes one transport (hep-collector.cfg says why); a test that
# wants both starts them one after the other, each with its own DIR.

hep_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
hep_collector_pid=
hep_collector_ns=
hep_db=
hep_collector_log=

hep_collector_tools() {
    local tool
    for tool in kamailio sqlite3 ss; do
        command -v "$tool" >/dev/null || return 1
    done
    [ -r /usr/lib/x86_64-linux-gnu/kamailio/modules/sipcapture.so ] &&
        [ -r /usr/lib/x86_64-linux-gnu/kamailio/modules/db_sqlite.so ]
}

hep_collector_start() {
    local ns=$1 transport=$2 port=$3 dir=$4
    mkdir -p "$dir/run" || return 1
    hep_db=$dir/hep.db
    hep_collector_log=$dir/kamailio.log
    hep_collector_ns=$ns
    rm -f "$hep_db"
    # Write-ahead logging: the test's queries while the collector inserts
    # would otherwise make an insert fail on a locked database.
    { echo 'PRAGMA journal_mode=WAL;'; cat "$hep_dir/schema.sql"; } | sqlite3 "$hep_db" >/dev/null ||
        return 1
    local args=(-f "$hep_dir/hep-collector.cfg" -DD -E -Y "$dir/run"
        -A "DB=\"sqlite://$hep_db\"" -A "LISTEN=$transport:127.0.0.1:$port")
    [ "$transport" = tcp ] && args+=(-A WITH_TCP)
    ip netns exec "$ns" kamailio "${args[@]}" >"$hep_collector_log" 2>&1 &
    hep_collector_pid=$!
    local flag=-u i
    [ "$transport" = tcp ] && flag=-t
    for i in $(seq 100); do
        if ip netns exec "$ns" ss -Hln $flag "sport = :$port" 2>/dev/null | grep -q .; then
            # the workers take a moment after the socket is bound
            sleep 0.3
            return 0
        fi
        kill -0 "$hep_collector_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "the HEP collector did not start listening on $transport port $port; its log:"
    tail -n 20 "$hep_collector_log"
    hep_collector_stop
    return 1
}

hep_collector_stop() {
    [ -n "$hep_collector_pid" ] || return 0
    kill -TERM "$hep_collector_pid" 2>/dev/null
    local i
    for i in $(seq 50); do
        kill -0 "$hep_collector_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$hep_collector_pid" 2>/dev/null
    wait "$hep_collector_pid" 2>/dev/null
    hep_collector_pid=
}

hep_collector_cleanup() { hep_collector_stop; }

hep_sql() { sqlite3 -batch "$hep_db" "$1"; }

hep_wait_rows() {
    local table=$1 count=$2 seconds=$3 i rows=0
    for i in $(seq $((seconds * 10))); do
        rows=$(hep_sql "SELECT count(*) FROM $table" 2>/dev/null) || rows=0
        [ "${rows:-0}" -ge "$count" ] && return 0
        sleep 0.1
    done
    return 1
}

# hep_test_setup NAME: what every collector test starts with. Skips (77) when
# not root, when the collector's tools are missing or when no namespace can be
# made; otherwise sets tmp (a fresh directory), ns (a namespace named after
# NAME and the test's PID, its loopback up), failures and fail(), and removes
# both on exit. A test that starts processes of its own lists their PIDs in
# hep_test_pids so that they are killed first.
hep_test_pids=()
hep_test_setup() {
    [ "$(id -u)" = 0 ] || { echo "SKIPPED: not root: the test creates a network namespace"; exit 77; }
    hep_collector_tools || { echo "SKIPPED: kamailio, its SQLite module, sqlite3 or ss missing (scripts/setup.sh installs them)"; exit 77; }
    tmp=$(mktemp -d)
    ns=$1-$$
    trap hep_test_cleanup EXIT
    trap 'exit 1' INT TERM HUP
    if ! ip netns add "$ns" 2>"$tmp/netns.err"; then
        echo "SKIPPED: cannot create a network namespace: $(head -n 1 "$tmp/netns.err")"
        exit 77
    fi
    ip -n "$ns" link set lo up || { echo "FAIL: cannot bring up lo in $ns"; exit 1; }
    failures=0
}
hep_test_cleanup() {
    local pid
    for pid in "${hep_test_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    hep_collector_cleanup
    ip netns del "$ns" 2>/dev/null
    rm -rf "$tmp"
}
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
