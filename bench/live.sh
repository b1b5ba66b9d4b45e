#!/usr/bin/env bash
# Live capture benchmark: tcpreplay sends a slice of the K = 1,000 load into
# one end of a veth pair, callhaven and `tcpdump -w` capture side by side on
# the other end, at rising rates; libpcap's counts tell who kept up.
#
#   bench/live.sh [-b BUILD_DIR] [-w WORK_DIR] [-c CAPTURE] [-s SPOOL_DIR] [-p PACKETS]
#                 [-r "STEPS"] [--settle S] [--no-build]
#
# CAPTURE defaults to WORK_DIR/load-k1000.pcap (WORK_DIR = BUILD_DIR/bench),
# generated as run.sh does if missing; the call files and tcpdump's file go
# under SPOOL_DIR (default /dev/shm); PACKETS (default 1000000) is the slice
# replayed at every step; STEPS a list of RATE[xSENDERS] (see the default below);
# S the seconds from the end of a replay to the stop of both captures (default 2).
# Needs root (network namespaces) and tcpreplay, tcpdump, editcap and capinfos.
# Both ends of the veth pair live in two namespaces made here and removed on
# exit; the replayed frames go nowhere else. Exits 77 when it cannot run here.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
work=
capture=
spool_base=
slice_packets=1000000
# A step is RATE (packets/s, or "top" for tcpreplay --topspeed), optionally
# xSENDERS: that many tcpreplay processes at RATE/SENDERS each, every one on
# its own consecutive part of the slice. One sender reaches about half a
# million packets/s on a veth here, well below what either capture can take.
steps="50000 100000 200000 300000 400000 top 800000x4 1200000x4 1600000x8 2000000x8 topx8"
settle=2
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$(realpath -m "$2"); shift 2 ;;
    -w) work=$(realpath -m "$2"); shift 2 ;;
    -c) capture=$(realpath -m "$2"); shift 2 ;;
    -s) spool_base=$(realpath -m "$2"); shift 2 ;;
    -p) slice_packets=$2; shift 2 ;;
    -r) steps=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "live.sh: unknown argument '$1'" >&2; exit 1 ;;
  esac
done
work=${work:-$build/bench}
if [ -z "$spool_base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then spool_base=/dev/shm; else spool_base=$work; fi
fi

for step in $steps; do
  [[ $step =~ ^(top|[1-9][0-9]*)(x[1-9][0-9]*)?$ ]] ||
    { echo "live.sh: bad step '$step' (RATE or RATExSENDERS, RATE in packets/s or 'top')" >&2; exit 1; }
done

skip() { echo "live.sh: not measured: $*" >&2; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in ip tcpreplay tcpdump editcap capinfos; do
  command -v "$tool" > /dev/null || skip "$tool is missing (see scripts/packages.txt)"
done

if [ "$do_build" = 1 ]; then
  echo "building into $build ..." >&2
  "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
callhaven=${CALLHAVEN_BIN:-$build/callhaven}
[ -x "$callhaven" ] || { echo "live.sh: no callhaven binary at $callhaven (build first)" >&2; exit 1; }

# The K = 1,000 load of run.sh, written once (run.sh passes its own with -c).
if [ -z "$capture" ]; then
  capture=$work/load-k1000.pcap
  if [ ! -s "$capture" ]; then
    loadgen=$build/callhaven_loadgen
    [ -x "$loadgen" ] || { echo "live.sh: $loadgen is missing (build first)" >&2; exit 1; }
    mkdir -p "$work"
    echo "generating load-k1000 ..." >&2
    "$loadgen" -o "$capture" -s 1 --start 1709283600 -k 1000 -d 24 -c 10 --ramp 2 \
      --events --noise 100 --orphan-rtp 10 2> "$work/load-k1000.info"
    cat "$work/load-k1000.info" >&2
  fi
fi
[ -s "$capture" ] || { echo "live.sh: no capture at $capture" >&2; exit 1; }

# ---- the namespaces, and everything removed on exit ---------------------------

. "$top/bench/veth_pair.sh"
veth_pair_up chlive ch "$spool_base"

# ---- the slice, and its parts for parallel senders ----------------------------

echo "slicing the first $slice_packets packets of $capture ..." >&2
editcap -F pcap -r "$capture" "$tmp/slice.pcap" "1-$slice_packets"
slice_packets=$(capinfos -T -r -c "$tmp/slice.pcap" | awk '{print $2}')
slice_mb=$(du -m "$tmp/slice.pcap" | awk '{print $1}')

# parts_of J: a directory with the slice cut into J consecutive files.
parts_of() {
  local dir=$tmp/parts-$1
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    if [ "$1" = 1 ]; then
      ln -s "$tmp/slice.pcap" "$dir/part_00000.pcap"
    else
      editcap -F pcap -c $(( (slice_packets + $1 - 1) / $1 )) "$tmp/slice.pcap" "$dir/part.pcap"
    fi
  fi
  echo "$dir"
}

cpu_seconds() {   # user + system time of a running process
  awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz}' "/proc/$1/stat"
}

# ---- the steps ----------------------------------------------------------------

results=$tmp/results
: > "$results"
echo "live: $slice_packets packets per step, steps: $steps" >&2
for step in $steps; do
  rate=${step%x*}
  senders=1
  [ "$rate" = "$step" ] || senders=${step#*x}
  dir=$(parts_of "$senders")
  run=$tmp/run
  rm -rf "$run"
  mkdir -p "$run/spool"

  ip netns exec "$ns_cap" tcpdump -Z root -n -i "$if_cap" -B 65536 -w "$run/tcpdump.pcap" \
    > /dev/null 2> "$run/tcpdump.err" &
  td=$!
  pids+=("$td")
  ip netns exec "$ns_cap" "$callhaven" -f -i "$if_cap" -d "$run/spool" -B 64MiB \
    > /dev/null 2> "$run/callhaven.err" &
  ch=$!
  pids+=("$ch")
  wait_sockets 2 || echo "live.sh: warning: the captures did not bind to $if_cap" >&2
  wait_rings "$td" "$ch" || echo "live.sh: warning: a capture did not map its ring" >&2
  sleep 0.5
  rx0=$(rx_packets)

  if [ "$rate" = top ]; then pace=--topspeed; else pace=--pps=$(( rate / senders )); fi
  senders_pids=()
  for part in "$dir"/part_*.pcap; do
    ip netns exec "$ns_send" tcpreplay -K -i "$if_send" "$pace" "$part" > "$run/$(basename "$part").out" 2>&1 &
    senders_pids+=("$!")
    pids+=("$!")
  done
  for p in "${senders_pids[@]}"; do wait "$p" || echo "live.sh: warning: a tcpreplay ended with status $?" >&2; done

  sleep "$settle"
  rx=$(( $(rx_packets) - rx0 ))
  ch_cpu=$(cpu_seconds "$ch" 2> /dev/null || echo -)
  td_cpu=$(cpu_seconds "$td" 2> /dev/null || echo -)
  stop_and_wait "$ch"
  stop_and_wait "$td"
  pids=()

  sent=$(cat "$run"/part_*.out | sed -n 's/^Actual: \([0-9]*\) packets.*/\1/p' | awk '{s += $1} END {print s + 0}')
  failed=$(cat "$run"/part_*.out | sed -n 's/^[[:space:]]*Failed packets:[[:space:]]*\([0-9]*\).*/\1/p' | awk '{s += $1} END {print s + 0}')
  sent_pps=$(cat "$run"/part_*.out | sed -n 's/^Rated: .*, \([0-9.]*\) pps.*/\1/p' | awk '{s += $1} END {printf "%.0f", s}')
  # the rate seen at the capture end: packets over the span of their kernel time stamps
  wire_pps=$(capinfos -T -r -S -c -a -e "$run/tcpdump.pcap" 2> /dev/null |
    awk -F '\t' -v n="$sent" '{ if ($4 > $3) printf "%.0f", n / ($4 - $3); else print "-" }')
  [ -n "$wire_pps" ] || wire_pps=-
  ch_recv=$(count_of "$run/callhaven.err" "received by filter")
  ch_drop=$(count_of "$run/callhaven.err" "dropped by kernel")
  td_recv=$(count_of "$run/tcpdump.err" "received by filter")
  td_drop=$(count_of "$run/tcpdump.err" "dropped by kernel")
  [ -n "$ch_recv" ] || { echo "live.sh: warning: no counts from callhaven:" >&2; cat "$run/callhaven.err" >&2; }
  [ -n "$td_recv" ] || { echo "live.sh: warning: no counts from tcpdump:" >&2; cat "$run/tcpdump.err" >&2; }
  [ "$failed" = 0 ] || echo "live.sh: warning: tcpreplay could not send $failed packets at $step" >&2
  [ "$rx" -ge "$sent" ] || echo "live.sh: warning: $(( sent - rx )) of $sent packets lost before the capture point at $step" >&2
  echo "$step $senders $sent $sent_pps $wire_pps ${ch_recv:--} ${ch_drop:--} $ch_cpu ${td_recv:--} ${td_drop:--} $td_cpu" >> "$results"
  echo "  $step: sent $sent at $sent_pps pps (wire $wire_pps), callhaven ${ch_recv:--}/${ch_drop:--}, tcpdump ${td_recv:--}/${td_drop:--}" >&2
  rm -rf "$run"
done

# ---- the table ----------------------------------------------------------------

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: ${cpu:-unknown CPU}, $(nproc) CPUs, $(uname -sr); $(tcpreplay --version 2>&1 | head -1 | awk '{print "tcpreplay " $3}'), $(tcpdump --version 2>&1 | head -1 | awk '{print "tcpdump " $3}')"
echo "slice: first $slice_packets packets of $(basename "$capture") ($slice_mb MB); -B 64 MiB each; files on $(df -T "$tmp" | awk 'NR==2 {print $2}'); $(date -u +%Y-%m-%d)"
echo
row() { printf '%-11s %7s %9s %9s %10s %9s %6s %10s %9s %6s\n' "$@"; }
row requested senders "sent" "wire" callhaven callhaven "cpu" tcpdump tcpdump "cpu"
row "pps" "" "pps" "pps" received dropped s received dropped s
# pass: nothing dropped by the kernel and every sent packet received
while read -r step senders _ sent_pps wire_pps ch_recv ch_drop ch_cpu td_recv td_drop td_cpu; do
  row "${step%x*}" "$senders" "$sent_pps" "$wire_pps" "$ch_recv" "$ch_drop" "$ch_cpu" "$td_recv" "$td_drop" "$td_cpu"
done < "$results"
best() {   # column of received, column of dropped: highest wire rate that passed
  awk -v r="$1" -v d="$2" '$r != "-" && $d == 0 && $r >= $3 && $5 != "-" && $5 > best {best = $5} END {printf "%.0f", best + 0}' "$results"
}
ch_best=$(best 6 7)
td_best=$(best 9 10)
all_passed=$(awk '$7 != 0 || $10 != 0 || $6 < $3 || $9 < $3 {bad = 1} END {print bad ? 0 : 1}' "$results")
echo
echo "columns: sent pps = the sum of tcpreplay's own rates; wire pps = packets sent over the"
echo "  span of their time stamps in tcpdump's file; received/dropped = libpcap's counts;"
echo "  cpu s = user + system seconds of the capturing process during the step"
echo
echo "highest wire rate with no kernel drops and every packet received:"
echo "  callhaven $ch_best packets/s, tcpdump -w $td_best packets/s"
if [ "$all_passed" = 1 ]; then
  echo "  (neither dropped at any step: the senders, not the captures, set the highest rate)"
fi
awk -v a="$ch_best" -v b="$td_best" 'BEGIN {
  if (b <= 0) { print "live replay, callhaven >= 0.9 x the rate of tcpdump -w with no kernel drops: no passing rate for tcpdump"; exit }
  printf "live replay, callhaven >= 0.9 x the rate of tcpdump -w with no kernel drops: %.2f %s\n", a / b, (a >= 0.9 * b) ? "met" : "MISSED" }'
