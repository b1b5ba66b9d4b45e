# Reads call files as Wireshark does, with tshark and its default preferences.
# Sourced by tests (tests/interop, tests/live); defines tshark_check_spool.
#
#   tshark_check_spool SPOOL_DIR [STREAMS_PER_CALL [CALL_FILES]]
#
# For every *.pcap below SPOOL_DIR:
# - tshark reads the whole file without an error;
# - its SIP messages carry one Call-ID and one pair of From and To users (in
#   either order: a BYE from the callee has them the other way round), and
#   the file is named after them as the first message has them
#   (DATE-TIME-FROM-TO-CALLID.pcap, every "/" given as "_", "empty" for no
#   user);
# - every other datagram in it is RTP, RTCP or T.38 as set up by that SIP;
# - "-z rtp,streams" lists STREAMS_PER_CALL streams (default 2), each with a
#   stream the other way between the same two endpoints, and none with a
#   positive count in the Lost column (negative counts are fine: the
#   repeated end packets of RFC 2833 events show as such).
# With CALL_FILES, the spool must hold exactly that many call files.
# Prints one "FAIL: ..." line per fault and one "tshark: ..." line per good
# file; returns 0 when every file passed, else 1.

tshark_check_file() {
    local file=$1 streams_wanted=$2
    local name faults=0 out err
    name=$(basename "$file")
    err=$(mktemp)

    if ! out=$(tshark -r "$file" -Y sip -T fields -E separator=/t \
                   -e sip.Call-ID -e sip.from.user -e sip.to.user 2>"$err"); then
        echo "FAIL: $name: tshark cannot read it: $(grep -v '^Running as user' "$err")"
        rm -f "$err"
        return 1
    fi
    if [ -z "$out" ]; then
        echo "FAIL: $name: no SIP message"
        rm -f "$err"
        return 1
    fi
    local call_id from to line_call_id line_from line_to
    IFS=$'\t' read -r call_id from to <<<"$out"
    # Each other pair of values once.
    while IFS=$'\t' read -r line_call_id line_from line_to; do
        if [ "$line_call_id" != "$call_id" ]; then
            echo "FAIL: $name: SIP message of another call: Call-ID '$line_call_id', not '$call_id'"
            faults=$((faults + 1))
        elif ! { [ "$line_from" = "$from" ] && [ "$line_to" = "$to" ]; } &&
             ! { [ "$line_from" = "$to" ] && [ "$line_to" = "$from" ]; }; then
            echo "FAIL: $name: SIP message from '$line_from' to '$line_to' in the call from '$from' to '$to'"
            faults=$((faults + 1))
        fi
    done < <(sort -u <<<"$out")

    local shown_from=${from:-empty} shown_to=${to:-empty}
    local expected="${shown_from//\//_}-${shown_to//\//_}-${call_id//\//_}.pcap"
    if ! [[ $name =~ ^[0-9]{8}-[0-9]{6}-(.*)$ ]] || [ "${BASH_REMATCH[1]}" != "$expected" ]; then
        echo "FAIL: $name: not named after From '$from', To '$to', Call-ID '$call_id' (DATE-TIME-$expected)"
        faults=$((faults + 1))
    fi

    local stray
    stray=$(tshark -r "$file" -Y 'udp && !sip && !rtp && !rtcp && !t38' 2>/dev/null)
    if [ -n "$stray" ]; then
        echo "FAIL: $name: datagrams that are not part of the call:"
        sed 's/^/    /' <<<"$stray" | head -n 5
        faults=$((faults + 1))
    fi

    if ! out=$(tshark -r "$file" -q -z rtp,streams 2>"$err"); then
        echo "FAIL: $name: tshark -z rtp,streams failed: $(grep -v '^Running as user' "$err")"
        rm -f "$err"
        return 1
    fi
    rm -f "$err"
    # One line per stream between the column titles and the closing rule:
    # "src:port>dst:port lost", the Lost count taken from its "N (P%)" form.
    local table
    table=$(awk '
        /^ *Start time/ { inside = 1; next }
        /^=+$/ { inside = 0 }
        inside && NF > 0 {
            if (!match($0, / -?[0-9]+ \(-?[0-9.]+%\)/)) { print "unreadable " $0; next }
            split(substr($0, RSTART + 1, RLENGTH - 1), lost, " ")
            print $3 ":" $4 ">" $5 ":" $6, lost[1]
        }' <<<"$out")
    local count=0 way lost
    while read -r way lost; do
        [ -n "$way" ] || continue
        count=$((count + 1))
        if [ "$way" = unreadable ]; then
            echo "FAIL: $name: stream line without a Lost count: $lost"
            faults=$((faults + 1))
            continue
        fi
        if [ "$lost" -gt 0 ]; then
            echo "FAIL: $name: stream $way lost $lost packets"
            faults=$((faults + 1))
        fi
        local back="${way#*>}>${way%>*}"
        if [[ $'\n'"$table" != *$'\n'"$back "* ]]; then
            echo "FAIL: $name: stream $way has none the other way"
            faults=$((faults + 1))
        fi
    done <<<"$table"
    if [ "$count" -ne "$streams_wanted" ]; then
        echo "FAIL: $name: $count RTP streams, not $streams_wanted:"
        sed 's/^/    /' <<<"$out"
        faults=$((faults + 1))
    fi

    [ $faults = 0 ] || return 1
    echo "tshark: $name: call $call_id from '$from' to '$to', $count RTP streams, nothing lost"
}

tshark_check_spool() {
    local spool=$1 streams_wanted=${2:-2} files_wanted=${3:-}
    if ! command -v tshark >/dev/null; then
        echo "FAIL: tshark is not installed (scripts/setup.sh installs it)"
        return 1
    fi
    local files=() file failed=0
    while IFS= read -r -d '' file; do
        files+=("$file")
    done < <(find "$spool" -type f -name '*.pcap' -print0 | sort -z)
    if [ ${#files[@]} = 0 ]; then
        echo "FAIL: no call file below $spool"
        return 1
    fi
    if [ -n "$files_wanted" ] && [ ${#files[@]} -ne "$files_wanted" ]; then
        echo "FAIL: ${#files[@]} call files below $spool, not $files_wanted"
        failed=1
    fi
    for file in "${files[@]}"; do
        tshark_check_file "$file" "$streams_wanted" || failed=1
    done
    return $failed
}
