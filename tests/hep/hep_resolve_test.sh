#!/usr/bin/env bash
# Collector names are resolved once, at start-up: in a network namespace with
# no resolver to reach, a name that /etc/hosts does not hold ends the run
# with status 2 and one line naming it, before the source is opened and
# before anything is written; a name /etc/hosts holds is taken.
set -u
bin=${CALLHAVEN_BIN:?}
data=${CALLHAVEN_TEST_DATA:?}

[ "$(id -u)" = 0 ] || { echo "SKIPPED: not root: the test creates a network namespace"; exit 77; }
tmp=$(mktemp -d)
ns=chv-hepn-$$
cleanup() {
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

name=no-such-collector.invalid
timeout 60 ip netns exec "$ns" env TZ=UTC "$bin" -f -r "$data/sample.pcap" -d "$tmp/spool" \
    --hep=127.0.0.1:9060 --hep="$name:9060" >"$tmp/out" 2>"$tmp/err"
status=$?
[ $status = 2 ] || fail "status $status, not 2"
[ -s "$tmp/out" ] && fail "standard output: $(cat "$tmp/out")"
[ "$(wc -l <"$tmp/err")" = 1 ] && grep -q "^Couldn't resolve HEP collector '$name:9060': " "$tmp/err" ||
    fail "standard error: $(cat "$tmp/err")"
[ -e "$tmp/spool" ] && fail "the spool directory was made"

grep -qw localhost /etc/hosts || { echo "SKIPPED: /etc/hosts has no localhost"; exit 77; }
timeout 60 ip netns exec "$ns" env TZ=UTC "$bin" -f -r "$data/sample.pcap" -d "$tmp/spool" \
    --hep=localhost:9 >"$tmp/out" 2>"$tmp/err"
status=$?
[ $status = 0 ] || fail "localhost: status $status: $(cat "$tmp/err")"
grep -q "^HEP to localhost:9 over udp: " "$tmp/err" || fail "localhost: no summary: $(cat "$tmp/err")"

[ $failures = 0 ] || exit 1
echo "PASS"
