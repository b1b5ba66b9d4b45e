#!/usr/bin/env bash
# A quiet live link with --spool-limit=N%: when something else takes the
# spool's file system, the recorder gives way by the wall clock (no packet
# comes to run an idle sweep), within 15 seconds and the read time-out.
# The recorder captures on lo of a network namespace made here, with its
# spool on a 4 MiB tmpfs of a mount namespace made here: both go with it.
set -u
[ "$(id -u)" = 0 ] || { echo "SKIPPED: not root: the test makes a network and a mount namespace"; exit 77; }
[ -n "${CALLHAVEN_BIN:-}" ] && [ -x "$CALLHAVEN_BIN" ] || { echo "FAIL: CALLHAVEN_BIN does not name the built program"; exit 1; }
work=$(mktemp -d /tmp/callhaven-spool-clock.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT

cat >"$work/inner.sh" <<'EOF'
set -u
. "$HERE/spool_namespace.sh"
spool=$WORK/spool
spool_namespace_up "$spool"
# 1.5 MiB of closed calls of an earlier run.
mapfile -t old < <(put_earlier_calls "$spool" 6)
TZ=UTC "$CALLHAVEN_BIN" -f -i lo -d "$spool" --spool-limit=50% >"$WORK/rec.out" 2>"$WORK/rec.err" &
pid=$!
# Half of the file system is free, so the start leaves the calls alone.
sleep 2
kill -0 $pid 2>/dev/null || { cat "$WORK/rec.err"; echo "FAIL: the recorder ended at start"; exit 1; }
[ -e "${old[0]}" ] || { echo "FAIL: removed at start-up"; kill $pid; exit 1; }
# Something else takes 1.5 MiB: less than half is free now.
head -c 1572864 /dev/zero >"$spool/ballast"
start=$(date +%s.%N)
gone=0
for i in $(seq 100); do
    if [ ! -e "${old[0]}" ]; then gone=1; break; fi
    sleep 0.2
done
waited=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
kill -TERM $pid
wait $pid
status=$?
cat "$WORK/rec.err"
[ $gone = 1 ] || { echo "FAIL: the oldest call file still there $waited s after the disk filled"; exit 1; }
awk -v s="$waited" 'BEGIN { exit !(s <= 17.0) }' || { echo "FAIL: took $waited s"; exit 1; }
[ $status = 1 ] || { echo "FAIL: status $status after SIGTERM"; exit 1; }
grep -qE '^Removed 5 call files \([0-9.]+ MiB\) older than [0-9-]+ [0-9:]+ to stay under the spool limit$' "$WORK/rec.err" ||
    { echo "FAIL: no removal line"; exit 1; }
[ -e "${old[5]}" ] && [ -e "$spool/ballast" ] || { echo "FAIL: the newest call or the ballast went"; exit 1; }
echo "PASS: the quiet link's recorder gave way $waited s after the disk filled"
EOF
HERE=$(cd "$(dirname "$0")" && pwd) WORK=$work CALLHAVEN_BIN=$CALLHAVEN_BIN timeout 60 unshare -m -n --propagation private bash "$work/inner.sh"
