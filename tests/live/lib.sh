# Shared helpers of the live capture tests, sourced by tests/live/*_test.sh.
#
# Each test builds its own little network: two network namespaces, the caller's
# and the callee's, joined by a veth pair, with addresses that exist only inside
# them. The recorder, a reference capture by tcpdump and the callee (sipp UAS on
# port 5060) run in the callee's namespace; the caller (sipp UAC) in the other.
# Everything is bounded in time, and the namespaces and every process started
# here are removed on exit, whether the test passed or not.
#
# Exit status of a test: 0 passed, 1 failed, 77 skipped (not root, or no
# network namespace could be made), with the reason printed.

live_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
live_python=/usr/bin/python3

uac_ns=chv-uac-$$
uas_ns=chv-uas-$$
uac_if=chva$$
uas_if=chvb$$
uac_ip=198.18.0.1
uas_ip=198.18.0.2
uac_media_port=20000
uas_media_port=30000

work=
rec_pid=
ref_pid=
uas_pid=
live_pids=()
live_netns_made=0

live_now() { date +%s.%N; }

# Waits until the last packets sent have reached every capture: libpcap hands
# packets over in blocks, a block at the latest when the read time-out of one
# second has passed.
live_settle() { sleep 2; }

# Seconds between two live_now values, with millisecond precision.
live_elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

live_skip() {
    echo "SKIPPED: $*"
    exit 77
}

# Prints the reason and the tails of the logs of this run, then fails the test.
live_fail() {
    echo "FAIL: $*"
    if [ -n "$work" ] && [ -d "$work" ]; then
        local f
        for f in "$work"/*.out "$work"/*.err "$work"/*.log; do
            [ -s "$f" ] || continue
            echo "---- ${f#"$work"/} (last lines)"
            tail -n 15 "$f"
        done
    fi
    exit 1
}

live_note() { echo "live: $*"; }

live_forget_pid() {
    local pid=$1 kept=() p
    for p in "${live_pids[@]}"; do
        [ "$p" = "$pid" ] || kept+=("$p")
    done
    live_pids=("${kept[@]}")
}

live_cleanup() {
    local pid i
    for pid in "${live_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for i in $(seq 20); do
        local alive=0
        for pid in "${live_pids[@]}"; do
            kill -0 "$pid" 2>/dev/null && alive=1
        done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    for pid in "${live_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
    done
    if [ $live_netns_made = 1 ]; then
        ip netns del "$uac_ns" 2>/dev/null
        ip netns del "$uas_ns" 2>/dev/null
    fi
    if [ -n "$work" ] && [ -d "$work" ]; then
        if [ -n "${CALLHAVEN_KEEP_LIVE:-}" ]; then
            echo "live: work directory kept: $work"
        else
            # a private mount left behind by a killed process would keep files busy
            umount "$work/run" 2>/dev/null
            rm -rf "$work"
        fi
    fi
}

# Runs a command in a namespace. Not for commands started with "&": the
# function would run in a subshell whose PID is not the command's.
live_in_uas() { ip netns exec "$uas_ns" "$@"; }
live_in_uac() { ip netns exec "$uac_ns" "$@"; }

# Checks the prerequisites and builds the network. Skips when not root or when
# the namespaces cannot be made; fails when a tool is missing. With the
# argument "peers-only" the recorder is not needed.
live_begin() {
    [ "$(id -u)" = 0 ] || live_skip "not root: the live tests create network namespaces"
    if [ "${1:-}" != peers-only ]; then
        [ -n "${CALLHAVEN_BIN:-}" ] && [ -x "$CALLHAVEN_BIN" ] ||
            live_fail "CALLHAVEN_BIN does not name the built program"
    fi
    local tool
    for tool in ip sipp tcpdump timeout unshare mount; do
        command -v "$tool" >/dev/null || live_fail "$tool is missing: run scripts/setup.sh"
    done
    [ -x "$live_python" ] || live_fail "$live_python is missing: run scripts/setup.sh"
    work=$(mktemp -d /tmp/callhaven-live.XXXXXX) || live_fail "no temporary directory"
    trap live_cleanup EXIT
    trap 'exit 1' INT TERM HUP
    if ! ip netns add "$uac_ns" 2>"$work/netns.err"; then
        live_skip "ip netns add failed: $(head -n 1 "$work/netns.err")"
    fi
    live_netns_made=1
    ip netns add "$uas_ns" 2>"$work/netns.err" ||
        live_skip "ip netns add failed: $(head -n 1 "$work/netns.err")"
    ip link add "$uac_if" type veth peer name "$uas_if" 2>"$work/netns.err" ||
        live_skip "no veth pair: $(head -n 1 "$work/netns.err")"
    ip link set "$uac_if" netns "$uac_ns" && ip link set "$uas_if" netns "$uas_ns" ||
        live_fail "cannot move the veth ends into the namespaces"
    local ns
    for ns in "$uac_ns" "$uas_ns"; do
        # no IPv6 chatter (router and neighbour discovery) on the idle link
        ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 \
            net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1
        ip -n "$ns" link set lo up || live_fail "lo of $ns"
    done
    ip -n "$uac_ns" addr add "$uac_ip/24" dev "$uac_if" &&
        ip -n "$uas_ns" addr add "$uas_ip/24" dev "$uas_if" &&
        ip -n "$uac_ns" link set "$uac_if" up &&
        ip -n "$uas_ns" link set "$uas_if" up ||
        live_fail "cannot set up the veth pair"
    spool=$work/spool
    mkdir -p "$spool"
    # sipp looks for the media files next to the scenario first
    cp "$live_dir/sipp_uac.xml" "$live_dir/sipp_uas.xml" "$work/"
}

# Makes media.pcap in the work directory, which both sipp peers play: the first
# $1 RTP packets of sip-tester's g711a.pcap with an RTCP sender report on the
# port above after every $2 of them.
live_make_media() {
    local count=${1:-50} every=${2:-20}
    [ -r /usr/share/sip-tester/g711a.pcap ] ||
        live_fail "/usr/share/sip-tester/g711a.pcap missing: run scripts/setup.sh"
    "$live_python" "$live_dir/make_media_pcap.py" /usr/share/sip-tester/g711a.pcap \
        "$work/media.pcap" "$count" "$every" || live_fail "cannot make media.pcap"
}

# Waits until process $1 (in namespace $2) holds a bound packet socket, that is
# until its capture is open; at most $3 seconds.
live_wait_capture_open() {
    local pid=$1 ns=$2 limit=${3:-10} deadline
    deadline=$(($(date +%s) + limit))
    while [ "$(date +%s)" -le $deadline ]; do
        kill -0 "$pid" 2>/dev/null || return 1
        local inodes
        inodes=$(ip netns exec "$ns" awk 'NR > 1 { print $NF }' /proc/net/packet 2>/dev/null)
        local fd link
        for fd in /proc/"$pid"/fd/*; do
            link=$(readlink "$fd" 2>/dev/null) || continue
            case $link in
            socket:\[*\])
                link=${link#socket:[}
                link=${link%]}
                if printf '%s\n' $inodes | grep -qx "$link"; then
                    # the filter is installed right after the socket is bound
                    sleep 0.3
                    return 0
                fi
                ;;
            esac
        done
        sleep 0.05
    done
    return 1
}

# Starts the reference capture: tcpdump on interface $1 (default the callee's
# veth end) of the callee's namespace, writing $work/reference.pcap with the
# recorder's snapshot length.
live_start_reference() {
    local iface=${1:-$uas_if} link=()
    # on "any", the Linux cooked capture header that libpcap gives by default
    [ "$iface" = any ] && link=(-y LINUX_SLL)
    ip netns exec "$uas_ns" tcpdump -Z root -n -B 16384 -i "$iface" "${link[@]}" -s 9000 -U --immediate-mode \
        -w "$work/reference.pcap" udp \
        >"$work/tcpdump.out" 2>"$work/tcpdump.err" &
    ref_pid=$!
    live_pids+=("$ref_pid")
    local i
    for i in $(seq 100); do
        grep -q 'listening on' "$work/tcpdump.err" 2>/dev/null && return 0
        kill -0 "$ref_pid" 2>/dev/null || live_fail "tcpdump ended at start"
        sleep 0.05
    done
    live_fail "tcpdump did not start listening within 5 s"
}

live_stop_reference() {
    kill -INT "$ref_pid" 2>/dev/null
    live_wait_pid "$ref_pid" 5 || live_fail "tcpdump did not stop"
}

# Starts the recorder in the foreground (-f given by the caller) in the callee's
# namespace with the arguments given, TZ=UTC, output in $work/recorder.out and
# $work/recorder.err; returns once its capture is open.
live_start_recorder() {
    ip netns exec "$uas_ns" env TZ=UTC "$CALLHAVEN_BIN" "$@" \
        >"$work/recorder.out" 2>"$work/recorder.err" &
    rec_pid=$!
    live_pids+=("$rec_pid")
    live_wait_capture_open "$rec_pid" "$uas_ns" 10 ||
        live_fail "the recorder did not open its capture within 10 s: $*"
}

# Waits at most $2 seconds for our child $1 to end; its exit status is left in
# live_status (128 + signal number when a signal ended it).
live_wait_pid() {
    local pid=$1 limit=$2 i
    for i in $(seq $((limit * 20))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && return 1
    wait "$pid"
    live_status=$?
    live_forget_pid "$pid"
    return 0
}

# Sends signal $1 to our child $2 and waits at most $3 seconds for its end;
# leaves the exit status in live_status and the time taken in live_stop_seconds.
live_signal_and_wait() {
    local sig=$1 pid=$2 limit=$3 t0
    t0=$(live_now)
    kill -"$sig" "$pid" || live_fail "kill -$sig $pid"
    live_wait_pid "$pid" "$limit" || live_fail "process $pid still running $limit s after SIG$sig"
    live_stop_seconds=$(live_elapsed "$t0" "$(live_now)")
}

# Starts the callee for $1 calls.
live_start_uas() {
    local calls=$1
    (cd "$work" && exec ip netns exec "$uas_ns" timeout 120 sipp -sf sipp_uas.xml \
        -i "$uas_ip" -p 5060 -mi "$uas_ip" -mp $uas_media_port -m "$calls" \
        -timeout 100 -nostdin -trace_err -error_file "$work/uas_errors.log" \
        </dev/null >"$work/uas.out" 2>&1) &
    uas_pid=$!
    live_pids+=("$uas_pid")
    sleep 0.3
}

# Runs the caller: $1 calls, at most $2 at once, $3 new calls per second; then
# waits for the callee to end. Both must report every call successful.
live_run_calls() {
    local calls=$1 limit=$2 rate=$3
    [ -n "$uas_pid" ] || live_start_uas "$calls"
    local t0 status
    t0=$(live_now)
    (cd "$work" && exec ip netns exec "$uac_ns" timeout 120 sipp -sf sipp_uac.xml \
        -i "$uac_ip" -p 5070 -mi "$uac_ip" -mp $uac_media_port -m "$calls" -l "$limit" \
        -r "$rate" -timeout 100 -nostdin -trace_err -error_file "$work/uac_errors.log" \
        "$uas_ip:5060" </dev/null >"$work/uac.out" 2>&1)
    status=$?
    [ $status = 0 ] || live_fail "sipp caller ended with status $status"
    live_wait_pid "$uas_pid" 20 || live_fail "sipp callee did not end"
    [ "$live_status" = 0 ] || live_fail "sipp callee ended with status $live_status"
    uas_pid=
    live_note "$calls calls, $limit at once, $rate per second, took $(live_elapsed "$t0" "$(live_now)") s"
}

# Starts the caller in the background; live_finish_calls waits for it.
live_start_calls() {
    local calls=$1 limit=$2 rate=$3
    [ -n "$uas_pid" ] || live_start_uas "$calls"
    (cd "$work" && exec ip netns exec "$uac_ns" timeout 120 sipp -sf sipp_uac.xml \
        -i "$uac_ip" -p 5070 -mi "$uac_ip" -mp $uac_media_port -m "$calls" -l "$limit" \
        -r "$rate" -timeout 100 -nostdin -trace_err -error_file "$work/uac_errors.log" \
        "$uas_ip:5060" </dev/null >"$work/uac.out" 2>&1) &
    uac_pid=$!
    live_pids+=("$uac_pid")
}

live_finish_calls() {
    live_wait_pid "$uac_pid" 110 || live_fail "sipp caller did not end"
    [ "$live_status" = 0 ] || live_fail "sipp caller ended with status $live_status"
    live_wait_pid "$uas_pid" 20 || live_fail "sipp callee did not end"
    [ "$live_status" = 0 ] || live_fail "sipp callee ended with status $live_status"
    uas_pid=
}

# Compares the call files under $1 with the reference capture; the remaining
# arguments go to check_calls.py.
live_check_calls() {
    local dir=$1
    shift
    "$live_python" "$live_dir/check_calls.py" --reference "$work/reference.pcap" \
        --spool "$dir" "$@" >"$work/check.log" 2>&1
    local status=$?
    cat "$work/check.log"
    [ $status = 0 ] || live_fail "call files under ${dir#"$work"/} differ from what the peers sent"
}

live_expect_line() {
    local file=$1 line=$2
    grep -qxF -- "$line" "$file" || live_fail "no line '$line' in ${file#"$work"/}"
}
