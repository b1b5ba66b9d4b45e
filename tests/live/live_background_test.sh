#!/usr/bin/env bash
# Live capture in the background mode (no -f), once ended by SIGTERM and once
# by SIGINT. The command must end with status 0 once /var/run/callhaven.pid
# holds the background process's ID and a newline (the test gives the recorder
# a private /run, so the host's PID file is never touched). Ten calls are then
# recorded and left open (no call is idle for 300 s); on an idle interface the
# signal must end the background process within about a second with status 1
# (seen through a child subreaper, since it is nobody's child here) and the
# message on its standard output, every call file closed and complete.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 50 20

for sig in TERM INT; do
    run=$work/run-$sig
    spool=$work/spool-$sig
    mkdir -p "$run" "$spool"
    status_file=$work/reaper-$sig.status
    live_start_reference
    "$live_python" "$live_dir/reaper.py" "$status_file" "$run/callhaven.pid" -- \
        ip netns exec "$uas_ns" unshare -m sh -c \
        'mount --bind "$1" /run && exec env TZ=UTC "$2" -i "$3" -d "$4"' \
        sh "$run" "$CALLHAVEN_BIN" "$uas_if" "$spool" \
        >"$work/recorder-$sig.out" 2>"$work/recorder-$sig.err" &
    reaper_pid=$!
    live_pids+=("$reaper_pid")
    for i in $(seq 200); do
        [ -s "$status_file" ] && break
        sleep 0.05
    done
    read -r what status pid_content <"$status_file" ||
        live_fail "SIG$sig round: the command did not end within 10 s"
    [ "$what $status" = "command 0" ] ||
        live_fail "SIG$sig round: the command ended with '$status', not 0"
    daemon_pid=$(tr -d '\n' <"$run/callhaven.pid")
    [ "$pid_content" = "b'$daemon_pid\\n'" ] ||
        live_fail "SIG$sig round: PID file held $pid_content when the command ended"
    live_pids+=("$daemon_pid")
    [ "$(readlink "/proc/$daemon_pid/exe")" = "$(readlink -f "$CALLHAVEN_BIN")" ] ||
        live_fail "SIG$sig round: PID $daemon_pid of the PID file is not the recorder"
    live_wait_capture_open "$daemon_pid" "$uas_ns" 5 ||
        live_fail "SIG$sig round: the background process has no open capture"

    live_run_calls 10 5 10
    live_settle # the interface idle, every call still open
    t0=$(live_now)
    kill -"$sig" "$daemon_pid"
    live_wait_pid "$reaper_pid" 5 || live_fail "SIG$sig round: the recorder still runs 5 s after SIG$sig"
    stop_seconds=$(live_elapsed "$t0" "$(live_now)")
    live_forget_pid "$daemon_pid"
    live_stop_reference
    live_note "SIG$sig: background process gone $stop_seconds s after the signal"
    grep -qx "orphan $daemon_pid 1" "$status_file" ||
        live_fail "SIG$sig round: background process ended as '$(tail -n 1 "$status_file")', not status 1"
    awk -v s="$stop_seconds" 'BEGIN { exit !(s < 2.0) }' ||
        live_fail "SIG$sig round: took $stop_seconds s to end on an idle interface"
    out=$work/recorder-$sig.out
    live_expect_line "$out" "SIG$sig received, terminating"
    [ "$(grep -c "^Capturing on interface: $uas_if\$" "$out")" = 1 ] ||
        live_fail "SIG$sig round: 'Capturing on interface' not printed exactly once"
    live_check_calls "$spool" --calls 10 --whole-calls --linktype 1
done
echo "PASS: background mode, PID file, SIGTERM and SIGINT with open calls"
