#!/usr/bin/env bash
# -U: every call file is complete up to its last record at any moment, while
# its call is still running. Copies of the spool taken during 12 live calls
# (6 at once) must read back cleanly with no record cut short, each file
# holding the first packets of its call; once the calls are over, with the
# recorder still running and every call still open, the files must already
# hold every packet of their calls; and so after SIGTERM.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 50 20

# Whether every file under $1 reads back cleanly through libpcap (tcpdump -r)
# and through the checker's own reader.
readable() {
    local f
    "$live_python" "$live_dir/check_calls.py" --readable --spool "$1" >"$work/readable.log" 2>&1 ||
        return 1
    while IFS= read -r -d '' f; do
        tcpdump -n -r "$f" >/dev/null 2>"$work/readable.log" || return 1
    done < <(find "$1" -type f -print0)
}

# Copies the spool to $1; a copy taken in the middle of a write may catch a
# record half written, so a copy that does not read cleanly is taken again.
snapshot() {
    local dest=$1 try
    for try in 1 2 3; do
        rm -rf "$dest"
        cp -r "$spool" "$dest"
        readable "$dest" && return 0
        sleep 0.05
    done
    live_note "copy ${dest#"$work"/} does not read cleanly after 3 tries: $(grep -v '^reading from' "$work/readable.log" | head -n 1)"
}

live_start_reference
live_start_recorder -f -U -i "$uas_if" -d "$spool"
live_start_calls 12 6 6
snaps=0
with_files=0
while kill -0 "$uac_pid" 2>/dev/null && [ $snaps -lt 40 ]; do
    sleep 0.4
    snaps=$((snaps + 1))
    snapshot "$work/snap-$snaps"
    [ -n "$(find "$work/snap-$snaps" -name '*.pcap' -size +1k)" ] && with_files=$((with_files + 1))
done
live_finish_calls
[ $with_files -ge 3 ] || live_fail "only $with_files copies taken while calls ran had call files"
live_settle
snapshot "$work/snap-open"
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM, not 1"

for n in $(seq $snaps); do
    live_check_calls "$work/snap-$n" --prefix --linktype 1
done
live_note "calls over, recorder running:"
live_check_calls "$work/snap-open" --calls 12 --whole-calls --linktype 1
live_note "after SIGTERM:"
live_check_calls "$spool" --calls 12 --whole-calls --linktype 1
echo "PASS: -U files complete while the calls run ($snaps copies, $with_files with call files)"
