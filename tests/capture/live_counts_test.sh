#!/usr/bin/env bash
# libpcap's counts at the end of a live capture: after SIGTERM or SIGINT the
# recorder prints how many packets the filter let through and how many the
# kernel dropped, the same figures as tcpdump gives for the same packets, and
# nothing else on standard error.
#
# The capture runs on the loopback interface of a network namespace made for
# the test, next to a tcpdump with the same filter that starts before it and
# stops after it; every datagram is sent inside the namespace: INVITEs of one
# call until its file shows that the recorder reads packets, then five
# datagrams of no call. (On loopback the filter sees each datagram twice, going
# out and coming in; libpcap passes one copy on.)
set -u
bin=${CALLHAVEN_BIN:?}
build=${CALLHAVEN_BUILD_DIR:?}

[ "$(id -u)" = 0 ] || { echo "SKIPPED: not root: the test creates a network namespace"; exit 77; }
for tool in ip tcpdump; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done

tmp=$(mktemp -d)
ns=chv-counts-$$
pid=
ref_pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    [ -n "$ref_pid" ] && kill -KILL "$ref_pid" 2>/dev/null
    ip netns del "$ns" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
if ! ip netns add "$ns" 2>"$tmp/netns.err"; then
    echo "SKIPPED: cannot create a network namespace: $(head -n 1 "$tmp/netns.err")"
    exit 77
fi
ip -n "$ns" link set lo up || { echo "FAIL: cannot bring up lo in $ns"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# send PORT TEXT: one UDP datagram to 127.0.0.1:PORT inside the namespace
# (cat writes the whole text with one write; printf may take several).
send() {
    printf '%s' "$2" >"$tmp/datagram"
    ip netns exec "$ns" bash -c 'cat "$2" >"/dev/udp/127.0.0.1/$1"' send "$1" "$tmp/datagram"
}

invite=$'INVITE sip:2002@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-1\r\nFrom: <sip:1001@127.0.0.1>;tag=1\r\nTo: <sip:2002@127.0.0.1>\r\nCall-ID: counts-1@127.0.0.1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n'

# wait_for SECONDS COMMAND...: until the command succeeds; fails after SECONDS.
wait_for() {
    local tries=$(($1 * 10))
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || return 1
        sleep 0.1
    done
}
call_file() { find "$spool" -name '*.pcap' -print -quit 2>/dev/null | grep -q .; }

for signal in TERM INT; do
    run=$tmp/$signal
    spool=$run/spool
    mkdir -p "$run"
    ip netns exec "$ns" tcpdump -i lo -w "$run/reference.pcap" 'udp or vlan' 2>"$run/reference.err" &
    ref_pid=$!
    if ! wait_for 10 grep -q '^tcpdump: listening on lo' "$run/reference.err"; then
        fail "SIG$signal: tcpdump did not start: $(cat "$run/reference.err")"
        break
    fi
    ip netns exec "$ns" "$bin" -f -i lo -d "$spool" >"$run/out" 2>"$run/err" &
    pid=$!
    if ! wait_for 10 grep -q '^Capturing on interface: lo$' "$run/out"; then
        fail "SIG$signal: the capture did not start: $(cat "$run/out" "$run/err")"
        break
    fi
    # The filter is set right after the message; leave it time, so that no
    # packet arrives before it.
    sleep 1
    started=0
    for _ in $(seq 30); do
        send 5060 "$invite"
        if wait_for 1 call_file; then
            started=1
            break
        fi
    done
    if [ $started = 0 ]; then
        fail "SIG$signal: no call file after 30 INVITEs: $(cat "$run/out" "$run/err")"
        break
    fi
    # Whatever INVITE is still on its way is read within the read time-out.
    sleep 1.5
    for i in 1 2 3 4 5; do
        send 9 "datagram $i of no call"
    done
    sleep 0.5
    kill -"$signal" "$pid"
    wait "$pid"
    status=$?
    pid=
    [ $status = 1 ] || fail "SIG$signal: exit status $status, not 1"
    grep -qx "SIG$signal received, terminating" "$run/out" || fail "SIG$signal: no message on standard output: $(cat "$run/out")"

    kill -TERM "$ref_pid"
    wait "$ref_pid"
    ref_pid=
    reference=$(grep -E '^[0-9]+ packets (received by filter|dropped by kernel)$' "$run/reference.err")
    file=$(find "$spool" -name '*.pcap' | head -n 1)
    invites=$("$build/pcap_count" "$file")
    if [ "$(grep -c . <<<"$reference")" != 2 ]; then
        fail "SIG$signal: tcpdump gave no counts: $(cat "$run/reference.err")"
    elif ! grep -qx '0 packets dropped by kernel' <<<"$reference"; then
        fail "SIG$signal: the kernel dropped packets, the figures prove nothing: $reference"
    elif ! cmp -s <(printf '%s\n' "$reference") "$run/err"; then
        fail "SIG$signal: standard error is not tcpdump's counts for $invites INVITEs and 5 other datagrams:"
        echo "---- tcpdump"; echo "$reference"
        echo "---- standard error"; cat -A "$run/err"
    elif [ "$(head -n 1 "$run/err" | cut -d' ' -f1)" -lt $((invites + 5)) ]; then
        fail "SIG$signal: fewer packets received by filter than were sent: $(cat "$run/err")"
    else
        echo "SIG$signal ($invites INVITEs, 5 other datagrams): $(tr '\n' ';' <"$run/err")"
    fi
done

if [ $failures != 0 ]; then
    echo "$failures failures"
    exit 1
fi
