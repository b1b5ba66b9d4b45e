#!/usr/bin/env bash
# A collector that does not listen, and one that stops halfway through a
# replay, over UDP and over TCP: the recording is unaffected (status 0, the
# call files of a run without --hep), the collector's going is reported once
# on standard error, and the summary counts every message as sent or dropped,
# the losses among the dropped.
set -u
bin=${CALLHAVEN_BIN:?}
data=${CALLHAVEN_TEST_DATA:?}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/collector.sh"

hep_test_setup chv-hepl
command -v editcap >/dev/null || { echo "SKIPPED: editcap missing (scripts/setup.sh installs it)"; exit 77; }

# check_summary ERRFILE TRANSPORT PORT TOTAL: one "down" line, then the summary
# with every message sent or dropped, some dropped.
check_summary() {
    local err=$1 transport=$2 port=$3 total=$4 what="$2 $5"
    local down="HEP collector 127.0.0.1:$port ($transport) is down: "
    [ "$(grep -c -F "$down" "$err")" = 1 ] || fail "$what: not one 'down' line: $(cat "$err")"
    grep -q "is back" "$err" && fail "$what: reported back: $(cat "$err")"
    local line sent dropped
    line=$(grep "^HEP to 127.0.0.1:$port over $transport: " "$err")
    sent=$(echo "$line" | sed -n 's/.*: \([0-9]*\) sent, \([0-9]*\) dropped$/\1/p')
    dropped=$(echo "$line" | sed -n 's/.*: \([0-9]*\) sent, \([0-9]*\) dropped$/\2/p')
    if [ -z "$sent" ] || [ -z "$dropped" ]; then
        fail "$what: no summary: $(cat "$err")"
        return
    fi
    [ $((sent + dropped)) = "$total" ] || fail "$what: $sent sent + $dropped dropped is not $total"
    [ "$dropped" -gt 0 ] || fail "$what: nothing counted as dropped"
    [ "$(wc -l <"$err")" = 2 ] || fail "$what: more on standard error: $(cat "$err")"
    echo "$what: $line"
}

# Messages the sample and the sipp capture give: SIP messages and the RTCP of
# their (all recorded) calls.
sample_total=27
sipp_total=55

TZ=UTC "$bin" -f -r "$data/sample.pcap" -d "$tmp/plain-sample" >/dev/null 2>&1 || fail "sample without --hep"
TZ=UTC "$bin" -f -r "$data/sipp-calls.pcap" -d "$tmp/plain-sipp" >/dev/null 2>&1 || fail "sipp without --hep"

# Nothing listens on port 9 in the namespace.
for transport in udp tcp; do
    dir=$tmp/dead-$transport
    mkdir -p "$dir"
    start=$(date +%s)
    ip netns exec "$ns" env TZ=UTC "$bin" -f -r "$data/sample.pcap" -d "$dir/spool" \
        --hep=127.0.0.1:9 --hep-transport=$transport >"$dir/out" 2>"$dir/err"
    status=$?
    [ $status = 0 ] || fail "dead $transport: status $status"
    [ $(($(date +%s) - start)) -le 10 ] || fail "dead $transport: the replay waited for the collector"
    diff -r "$tmp/plain-sample" "$dir/spool" >/dev/null || fail "dead $transport: call files differ"
    check_summary "$dir/err" $transport 9 $sample_total "dead collector"
done

# The sipp capture through a FIFO: its first 250 frames, the collector
# stopped once it has stored their SIP messages, then the rest.
editcap -F pcap -r "$data/sipp-calls.pcap" "$tmp/part1.pcap" 1-250 >/dev/null &&
    editcap -F pcap -r "$data/sipp-calls.pcap" "$tmp/part2.pcap" 251-555 >/dev/null ||
    { echo "FAIL: editcap"; exit 1; }
first_sip=$(python3 - "$tmp/part1.pcap" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.environ['CALLHAVEN_SOURCE_DIR'], 'tests', 'live'))
from check_calls import read_capture, decode
lt, _, records = read_capture(sys.argv[1])
print(sum(1 for i, (ts, d, w) in enumerate(records)
          if (p := decode(lt, i, ts, d, w)) and 5060 in (p.sport, p.dport)))
PY
)
[ "${first_sip:-0}" -gt 0 ] || { echo "FAIL: no SIP message in the first part"; exit 1; }

for transport in udp tcp; do
    port=9060
    [ $transport = tcp ] && port=9061
    dir=$tmp/halfway-$transport
    hep_collector_start "$ns" $transport $port "$dir" || { fail "$transport collector"; continue; }
    mkfifo "$dir/feed"
    ip netns exec "$ns" env TZ=UTC "$bin" -f -r "$dir/feed" -d "$dir/spool" \
        --hep=127.0.0.1:$port --hep-transport=$transport >"$dir/out" 2>"$dir/err" &
    rec_pid=$!
    hep_test_pids=("$rec_pid")
    exec 3>"$dir/feed"
    cat "$tmp/part1.pcap" >&3
    hep_wait_rows sip_capture "$first_sip" 20 || fail "halfway $transport: the first part did not arrive"
    hep_collector_stop
    tail -c +25 "$tmp/part2.pcap" >&3
    exec 3>&-
    for i in $(seq 200); do
        kill -0 $rec_pid 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 $rec_pid 2>/dev/null; then
        fail "halfway $transport: the recorder did not end"
        kill -KILL $rec_pid
    fi
    wait $rec_pid
    status=$?
    rec_pid=
    hep_test_pids=()
    [ $status = 0 ] || fail "halfway $transport: status $status"
    diff -r "$tmp/plain-sipp" "$dir/spool" >/dev/null || fail "halfway $transport: call files differ"
    check_summary "$dir/err" $transport $port $sipp_total "collector stopping halfway"
    stored=$(hep_sql "SELECT count(*) FROM sip_capture")
    [ "$stored" -ge "$first_sip" ] && [ "$stored" -lt 35 ] ||
        fail "halfway $transport: $stored SIP rows stored"
done

[ $failures = 0 ] || exit 1
echo "PASS"
