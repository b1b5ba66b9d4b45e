#!/usr/bin/env bash
# An idle live interface, opened with -B 8MiB: the size is accepted and takes
# effect (the capture ring that the recorder maps is 8 MiB, where libpcap's
# default is 2 MiB). SIGTERM and then SIGINT must each end the recorder within
# about a second (the read time-out is one second) with status 1 and the
# message, although no packet arrives to wake the read loop.
. "$(dirname "$0")/lib.sh"
live_begin

# Bytes of the packet socket's ring mapped into process $1.
ring_bytes() {
    local range rest total=0
    while read -r range rest; do
        case $rest in
        *socket:\[*) total=$((total + 16#${range#*-} - 16#${range%-*})) ;;
        esac
    done <"/proc/$1/maps"
    echo $total
}

for sig in TERM INT; do
    mkdir -p "$work/spool-$sig"
    live_start_recorder -f -B 8MiB -i "$uas_if" -d "$work/spool-$sig"
    ring=$(ring_bytes "$rec_pid")
    # libpcap may round the ring down to whole blocks
    [ "$ring" -gt 6291456 ] && [ "$ring" -le 8388608 ] ||
        live_fail "-B 8MiB: the capture ring is $ring bytes, not about 8388608"
    sleep 1.5
    live_signal_and_wait "$sig" "$rec_pid" 5
    live_note "SIG$sig on the idle interface: ended with status $live_status after $live_stop_seconds s"
    [ "$live_status" = 1 ] || live_fail "status $live_status after SIG$sig, not 1"
    awk -v s="$live_stop_seconds" 'BEGIN { exit !(s < 2.0) }' ||
        live_fail "took $live_stop_seconds s to end after SIG$sig on an idle interface"
    live_expect_line "$work/recorder.out" "Capturing on interface: $uas_if"
    live_expect_line "$work/recorder.out" "SIG$sig received, terminating"
    ! grep -q "Couldn't" "$work/recorder.err" || live_fail "-B 8MiB refused: $(cat "$work/recorder.err")"
    [ -z "$(find "$work/spool-$sig" -type f)" ] || live_fail "files in the spool of an idle run"
done
echo "PASS: prompt SIGTERM and SIGINT on an idle interface, -B 8MiB accepted"
