#!/usr/bin/env bash
# Benchmark: callhaven against the libpcap floor and a plain per-call splitter
# on generated carrier-like captures, for K = 100, 1,000, 2,000 and 10,000
# concurrent calls, and a long day (100,000 short calls over 2,000 s, about
# 15,000 at once) against a plain one-file copy.
#
#   bench/run.sh [-b BUILD_DIR] [-w WORK_DIR] [-s SPOOL_DIR] [-n RUNS] [-k "100 1000 2000 10000"]
#                [--no-build] [--no-live] [--no-long-day]
#
# Builds the project (Release) into BUILD_DIR (default build-bench/), writes
# the captures once into WORK_DIR (default BUILD_DIR/bench; reused by later
# runs), writes the call files under SPOOL_DIR (default WORK_DIR) and prints
# one table, then the live replay of bench/live.sh and the ring drain of
# bench/drain.sh (root only; --no-live skips both). Nothing here is a test:
# it prints figures, and the targets next to them. HEP_SINK_CPUS: the CPUs
# of the HEP collector stand-in (default: those of the run).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
work=
spool_base=
runs=5
k_list="100 1000 2000 10000"
do_build=1
do_live=1
do_long_day=1
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$(realpath -m "$2"); shift 2 ;;
    -w) work=$(realpath -m "$2"); shift 2 ;;
    -s) spool_base=$(realpath -m "$2"); spool_given=1; shift 2 ;;
    -n) runs=$2; shift 2 ;;
    -k) k_list=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --no-live) do_live=0; shift ;;
    --no-long-day) do_long_day=0; shift ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; exit 1 ;;
  esac
done
work=${work:-$build/bench}
# What else the machine was doing: its load when the runs began (and, in the
# table, when they ended).
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
spool_base=${spool_base:-$work}
mkdir -p "$work" "$spool_base"

if [ "$do_build" = 1 ]; then
  echo "building into $build ..." >&2
  "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
loadgen=$build/callhaven_loadgen
floor=$build/callhaven_floor
splitter=$build/callhaven_splitter
counter=$build/libcallhaven_alloc_counter.so
callhaven=${CALLHAVEN_BIN:-$build/callhaven}
for f in "$loadgen" "$floor" "$splitter" "$counter"; do
  [ -e "$f" ] || { echo "run.sh: $f is missing (build first)" >&2; exit 1; }
done
have_callhaven=1
[ -x "$callhaven" ] || { have_callhaven=0; echo "run.sh: no callhaven binary at $callhaven; its columns stay empty" >&2; }
timer=/usr/bin/time
[ -x "$timer" ] || { timer=; echo "run.sh: /usr/bin/time missing (package 'time'); no memory figures" >&2; }

# Every call file and every floor file is open at once: allow as many as the hard limit.
ulimit -n "$(ulimit -Hn)"
for k in $k_list; do
  [ "$(ulimit -n)" = unlimited ] || [ "$(ulimit -n)" -ge $(( k * 12 / 10 + 100 )) ] ||
    echo "run.sh: warning: open files limited to $(ulimit -n); K=$k needs about $(( k * 12 / 10 + 100 ))" >&2
done
export TZ=UTC
start_epoch=1709283600   # 2024-03-01 09:00:00 UTC, the generator's default

# The load for each K: total seconds, call seconds, ramp seconds; about 1 M,
# 2 M and 4 M packets. Lines place call after call; every 4th call carries
# RFC 2833 events; DNS/NTP/syslog noise at 100 packets/s and 10 RTP streams
# without SIP ride along.
load_shape() {
  case "$1" in
    100) echo "110 30 10" ;;
    1000) echo "24 10 2" ;;
    2000) echo "12 6 2" ;;
    10000) echo "6 4 1" ;;
    *) echo "20 10 2" ;;
  esac
}

# Steady state: exactly K calls (one per line, fixed length), with a short and
# a long media phase, and the short one again with re-INVITEs. Differences
# between them give the cost and the allocations of one more media packet and
# of one more SIP message of a known call, free of what each new call costs.
# Prints: short seconds, long seconds, re-INVITE interval.
steady_shape() {
  case "$1" in
    100) echo "10 100 2.5" ;;
    1000) echo "4 20 1" ;;
    2000) echo "2 10 1" ;;
    10000) echo "1 4 0.25" ;;
    *) echo "4 20 1" ;;
  esac
}

# generate NAME ARGS...: writes $work/NAME.pcap (unless it is newer than the
# generator) and $work/NAME.info with the generator's summary line.
generate() {
  local name=$1; shift
  local cap=$work/$name.pcap
  if [ ! -s "$cap" ] || [ ! -s "$work/$name.info" ] || [ "$loadgen" -nt "$cap" ]; then
    echo "generating $name ..." >&2
    "$loadgen" -o "$cap" -s 1 --start "$start_epoch" "$@" 2> "$work/$name.info"
    cat "$work/$name.info" >&2
  fi
}

# info_count NAME KIND: a count from the generator's summary line, KIND one
# of packets sip rtp events rtcp.
info_count() {
  sed -n 's/.*wrote \([0-9]*\) packets (\([0-9]*\) SIP, \([0-9]*\) RTP, \([0-9]*\) RTP events, \([0-9]*\) RTCP,.*/\1 \2 \3 \4 \5/p' \
    "$work/$1.info" | awk -v kind="$2" '{
      if (kind == "packets") print $1; else if (kind == "sip") print $2; else if (kind == "rtp") print $3;
      else if (kind == "events") print $4; else if (kind == "rtcp") print $5 }'
}
media_of() { echo $(( $(info_count "$1" rtp) + $(info_count "$1" events) + $(info_count "$1" rtcp) )); }

median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

now_ns() { date +%s%N; }

# timed OUT_PREFIX CMD...: runs CMD, appends its wall seconds to OUT_PREFIX.sec
# and its peak resident set (KB) to OUT_PREFIX.rss; its standard error goes to
# OUT_PREFIX.log.
timed() {
  local out=$1; shift
  sync
  local t0 t1
  t0=$(now_ns)
  local status=0
  if [ -n "$timer" ]; then
    "$timer" -f %M -o "$out.rss.tmp" "$@" > /dev/null 2>> "$out.log" || status=$?
    tail -1 "$out.rss.tmp" >> "$out.rss"
  else
    "$@" > /dev/null 2>> "$out.log" || status=$?
  fi
  t1=$(now_ns)
  [ "$status" = 0 ] || echo "run.sh: warning: '$*' ended with status $status (see $out.log)" >&2
  echo "$t0 $t1" | awk '{printf "%.6f\n", ($2 - $1) / 1e9}' >> "$out.sec"
}

fresh_dir() { rm -rf "$1"; mkdir -p "$1"; }

# A spool directory in which no call file can be created, also for root: the
# day directories that the capture's calls would use exist as plain files, so
# mkdir of the day and hour directories fails and the file's open fails with
# ENOTDIR. (Permission bits do not stop root, and a read-only bind mount or a
# full tmpfs needs mount privileges that a container may lack.)
make_blocked_spool() {   # SPOOL FIRST_EPOCH LAST_EPOCH
  fresh_dir "$1"
  local t=$2
  while [ "$t" -le $(( $3 + 86400 )) ]; do
    : > "$1/$(date -u -d "@$t" +%Y%m%d)"
    t=$(( t + 86400 ))
  done
}

# nofiles_runs RESULT CAPTURE LAST_EPOCH [OPTION...]: RUNS timed runs into a
# blocked spool, with the options given.
nofiles_runs() {
  local blocked=$spool_base/spool-blocked
  make_blocked_spool "$blocked" "$start_epoch" "$3"
  local before after
  before=$(find "$blocked" | wc -l)
  for _ in $(seq 1 "$runs"); do
    timed "$1" "$callhaven" -f "${@:4}" -r "$2" -d "$blocked"
  done
  after=$(find "$blocked" | wc -l)
  [ "$before" = "$after" ] || echo "run.sh: warning: something was created in $blocked" >&2
  rm -rf "$blocked"
}

results=$work/results
fresh_dir "$results"

# A HEP collector stand-in for the runs with --hep: a UDP socket on
# 127.0.0.1 that reads and discards (the sender's cost is what is measured).
# It runs on the CPUs of HEP_SINK_CPUS when that is set (a collector is
# another machine's work), else on the run's own.
hep_sink_pid=
hep_port=
sink_pin=()
[ -n "${HEP_SINK_CPUS:-}" ] && sink_pin=(taskset -c "$HEP_SINK_CPUS")
if [ "$have_callhaven" = 1 ] && command -v python3 > /dev/null; then
  "${sink_pin[@]}" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
sys.stdout.close()
while True:
    s.recv(65536)
' > "$results/hep-sink.port" &
  hep_sink_pid=$!
  for _ in $(seq 50); do
    hep_port=$(cat "$results/hep-sink.port" 2> /dev/null)
    [ -n "$hep_port" ] && break
    sleep 0.1
  done
  trap '[ -n "$hep_sink_pid" ] && kill "$hep_sink_pid" 2> /dev/null' EXIT
fi

for k in $k_list; do
  read -r total call ramp <<< "$(load_shape "$k")"
  name=load-k$k
  generate "$name" -k "$k" -d "$total" -c "$call" --ramp "$ramp" --events --noise 100 --orphan-rtp 10
  cap=$work/$name.pcap
  r=$results/k$k
  echo "K=$k: $(info_count "$name" packets) packets, $runs runs ..." >&2
  for i in $(seq 1 "$runs"); do
    # alternate the order so that neither always runs on a warmer cache; the
    # runs with --hep and with --index go right beside the one without, so
    # that their ratios see the same load of the machine
    if [ $(( i % 2 )) = 1 ]; then order="hep callhaven index floor splitter"; else order="splitter floor index callhaven hep"; fi
    for who in $order; do
      spool=$spool_base/spool-$who
      fresh_dir "$spool"
      if [ "$who" = floor ]; then
        timed "$r.floor" "$floor" "$cap" "$k" "$spool"
      elif [ "$who" = splitter ]; then
        timed "$r.splitter" "$splitter" "$cap" "$spool"
      elif [ "$have_callhaven" = 0 ]; then
        continue
      elif [ "$who" = index ]; then
        # the same run with the call index (its database in the spool)
        timed "$r.index" "$callhaven" -f --index -r "$cap" -d "$spool"
      elif [ "$who" = hep ]; then
        [ -n "$hep_port" ] && timed "$r.hep" "$callhaven" -f -r "$cap" -d "$spool" --hep=127.0.0.1:"$hep_port"
      else
        timed "$r.callhaven" "$callhaven" -f -r "$cap" -d "$spool"
      fi
    done
  done
  rm -rf "$spool_base/spool-floor" "$spool_base/spool-callhaven" "$spool_base/spool-splitter" "$spool_base/spool-index" "$spool_base/spool-hep"
  [ "$have_callhaven" = 1 ] || continue

  # no files written: only decoding, lookups and SIP handling run
  nofiles_runs "$r.nofiles" "$cap" $(( start_epoch + total ))
  # the same under the extended rules: their decoder on plain traffic
  nofiles_runs "$r.nofiles-ext" "$cap" $(( start_epoch + total )) --extended

  read -r short long refresh <<< "$(steady_shape "$k")"
  for v in short long refresh; do
    case $v in
      short) args="-c $short -d $(( ${short%.*} + 3 ))" ;;
      long) args="-c $long -d $(( ${long%.*} + 3 ))" ;;
      refresh) args="-c $short -d $(( ${short%.*} + 3 )) --refresh $refresh" ;;
    esac
    # shellcheck disable=SC2086
    generate "steady-k$k-$v" -k "$k" --calls "$k" --jitter 0 --ramp 1 --events $args
  done
  for v in short long; do
    nofiles_runs "$r.steady-$v" "$work/steady-k$k-$v.pcap" $(( start_epoch + ${long%.*} + 3 ))
  done
  # heap allocations, files written
  for v in short long refresh; do
    spool=$spool_base/spool-alloc
    fresh_dir "$spool"
    rm -f "$r.alloc-$v"
    CALLHAVEN_ALLOC_COUNT_FILE=$r.alloc-$v LD_PRELOAD=$counter \
      "$callhaven" -f -r "$work/steady-k$k-$v.pcap" -d "$spool" > /dev/null 2>> "$r.alloc.log" || true
    rm -rf "$spool"
  done
done

# The long day: 100,000 short calls over 2,000 s of packet time. Calls of
# 30 s on 1,500 lines, 50 new calls a second; with the idle time-out of 300 s
# about 16,000 call files are open at once. Media one RTP packet a second
# each way (RTCP every 5 s), so that the capture stays at about 9 M packets.
# Against a plain copy of the capture into one file (the floor with K = 1);
# the per-call splitter runs once beside them (it is slow here).
long_total=2000 long_call=30 long_idle=300
if [ "$do_long_day" = 1 ]; then
  generate longday -k 1500 -d "$long_total" -c "$long_call" --ramp 30 --rtp-every 1000 --noise 100 --orphan-rtp 10
  generate longday-base -k 1 -d 5 -c 2
  r=$results/longday
  echo "long day: $(info_count longday packets) packets, $runs runs ..." >&2
  for i in $(seq 1 "$runs"); do
    if [ $(( i % 2 )) = 1 ]; then order="callhaven copy"; else order="copy callhaven"; fi
    [ "$i" = 1 ] && order="$order splitter"
    for who in $order; do
      spool=$spool_base/spool-$who
      fresh_dir "$spool"
      case $who in
        copy) timed "$r.copy" "$floor" "$work/longday.pcap" 1 "$spool" ;;
        splitter) timed "$r.splitter" "$splitter" "$work/longday.pcap" "$spool" ;;
        callhaven) [ "$have_callhaven" = 1 ] && timed "$r.callhaven" "$callhaven" -f -r "$work/longday.pcap" -d "$spool" ;;
      esac
      rm -rf "$spool"
    done
  done
  if [ "$have_callhaven" = 1 ]; then
    spool=$spool_base/spool-base
    fresh_dir "$spool"
    timed "$r.base" "$callhaven" -f -r "$work/longday-base.pcap" -d "$spool"
    rm -rf "$spool"
  fi
fi

# Live capture: the K=1000 load replayed with tcpreplay into a veth pair in
# network namespaces, callhaven and tcpdump -w on the other end (bench/live.sh).
live_out=$results/live.txt
live_verdict="live replay, callhaven >= 0.9 x the rate of tcpdump -w with no kernel drops: not measured (--no-live)"
if [ "$do_live" = 1 ]; then
  read -r total call ramp <<< "$(load_shape 1000)"
  generate load-k1000 -k 1000 -d "$total" -c "$call" --ramp "$ramp" --events --noise 100 --orphan-rtp 10
  live_status=0
  live_args=(--no-build -b "$build" -c "$work/load-k1000.pcap")
  [ -z "${spool_given:-}" ] || live_args+=(-s "$spool_base")
  echo "live replay ..." >&2
  "$top/bench/live.sh" "${live_args[@]}" > "$live_out" || live_status=$?
  if [ "$live_status" = 0 ]; then
    live_verdict=$(grep '^live replay, ' "$live_out" | tail -1)
  elif [ "$live_status" = 77 ]; then
    live_verdict="live replay, callhaven >= 0.9 x the rate of tcpdump -w with no kernel drops: not measured here (see above)"
  else
    live_verdict="live replay, callhaven >= 0.9 x the rate of tcpdump -w with no kernel drops: bench/live.sh failed with status $live_status"
  fi
fi

# Ring drain: both stopped, their rings filled from the senders, each resumed
# alone and timed until its ring is empty (bench/drain.sh).
drain_out=$results/drain.txt
drain_verdict="ring drain, callhaven >= 0.9 x the rate of tcpdump -w: not measured (--no-live)"
if [ "$do_live" = 1 ]; then
  drain_status=0
  drain_args=(--no-build -b "$build" -c "$work/load-k1000.pcap" -n "$runs")
  [ -z "${spool_given:-}" ] || drain_args+=(-s "$spool_base")
  echo "ring drain ..." >&2
  "$top/bench/drain.sh" "${drain_args[@]}" > "$drain_out" || drain_status=$?
  if [ "$drain_status" = 0 ]; then
    drain_verdict=$(grep '^ring drain, ' "$drain_out" | tail -1)
  elif [ "$drain_status" = 77 ]; then
    drain_verdict="ring drain, callhaven >= 0.9 x the rate of tcpdump -w: not measured here (see above)"
  else
    drain_verdict="ring drain, callhaven >= 0.9 x the rate of tcpdump -w: bench/drain.sh failed with status $drain_status"
  fi
fi

# SIP over TCP against UDP, and an INVITE flood beside real calls (bench/extended_sip.sh).
extsip_out=$results/extended_sip.txt
if [ "$have_callhaven" = 1 ]; then
  echo "extended SIP ..." >&2
  CALLHAVEN_BIN=$callhaven "$top/bench/extended_sip.sh" --no-build -b "$build" -w "$work/extsip" \
    -n "$runs" > "$extsip_out" || echo "bench/extended_sip.sh failed" > "$extsip_out"
fi

# ---- the table --------------------------------------------------------------

alloc_total() { if [ -s "$1" ]; then awk '{print $3}' "$1" | tail -1; fi; }

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo
echo "machine: ${cpu:-unknown CPU}, $(nproc --all) CPUs, $(awk '/MemTotal/ {printf "%.0f GB", $2/1048576}' /proc/meminfo) RAM, $(uname -sr)"
echo "runs on CPU(s) $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status); load average (1, 5, 15 min) $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "spool: $(df -T "$spool_base" | awk 'NR==2 {print $2 " on " $1}'); median of $runs runs; $(date -u +%Y-%m-%d)"
echo
row() { printf '%-6s %8s %11s %10s %6s %10s %9s %7s %7s %9s %9s %11s %11s\n' "$@"; }
row K packets callhaven floor ratio splitter "time /" RSS RSS no-files no-files "allocs per" "allocs per"
row "" "" "packets/s" "packets/s" "" "packets/s" splitter MB "limit" "ns/packet" "ns/media" "media" "SIP message"
row "" "" "" "" "" "" "" "" MB "" "steady" "packet" "known call"

declare -A ratio_of steady_of
verdicts=()
for k in $k_list; do
  name=load-k$k
  r=$results/k$k
  packets=$(info_count "$name" packets)
  floor_pps=$(awk -v p="$packets" -v s="$(median < "$r.floor.sec")" 'BEGIN {printf "%.0f", p / s}')
  ch_pps=- ratio=- rss=- nofiles=- steady=- per_media=- per_sip=- split_pps=- vs_split=-
  [ -s "$r.splitter.sec" ] &&
    split_pps=$(awk -v p="$packets" -v s="$(median < "$r.splitter.sec")" 'BEGIN {printf "%.0f", p / s}')
  limit=$(awk -v k="$k" 'BEGIN {printf "%.1f", 32 + 8 * k / 1024}')
  if [ -s "$r.callhaven.sec" ]; then
    ch_pps=$(awk -v p="$packets" -v s="$(median < "$r.callhaven.sec")" 'BEGIN {printf "%.0f", p / s}')
    ratio=$(awk -v a="$ch_pps" -v b="$floor_pps" 'BEGIN {printf "%.2f", a / b}')
    ratio_of[$k]=$ratio
    if [ "$split_pps" != - ]; then
      vs_split=$(awk -v a="$(median < "$r.callhaven.sec")" -v b="$(median < "$r.splitter.sec")" 'BEGIN {printf "%.2f", a / b}')
      case $k in
        2000|10000) verdicts+=("callhaven's time <= 0.95 x the per-call splitter's at K=$k: $vs_split $(awk -v r="$vs_split" 'BEGIN {print (r <= 0.95) ? "met" : "MISSED"}')") ;;
      esac
    fi
    [ -s "$r.callhaven.rss" ] && rss=$(sort -n "$r.callhaven.rss" | tail -1 | awk '{printf "%.1f", $1 / 1024}')
    nofiles=$(awk -v p="$packets" -v s="$(median < "$r.nofiles.sec")" 'BEGIN {printf "%.0f", s * 1e9 / p}')
    dm=$(( $(media_of "steady-k$k-long") - $(media_of "steady-k$k-short") ))
    steady=$(awk -v a="$(median < "$r.steady-long.sec")" -v b="$(median < "$r.steady-short.sec")" -v n="$dm" \
      'BEGIN {printf "%.0f", (a - b) * 1e9 / n}')
    steady_of[$k]=$steady
    a_short=$(alloc_total "$r.alloc-short")
    a_long=$(alloc_total "$r.alloc-long")
    a_refresh=$(alloc_total "$r.alloc-refresh")
    if [ -n "$a_short" ] && [ -n "$a_long" ] && [ -n "$a_refresh" ]; then
      ds=$(( $(info_count "steady-k$k-refresh" sip) - $(info_count "steady-k$k-short" sip) ))
      per_media=$(awk -v a="$a_long" -v b="$a_short" -v n="$dm" 'BEGIN {printf "%.4f", (a - b) / n}')
      per_sip=$(awk -v a="$a_refresh" -v b="$a_short" -v n="$ds" 'BEGIN {printf "%.4f", (a - b) / n}')
    fi
    verdicts+=("callhaven / floor >= 0.8 at K=$k: $ratio $(awk -v r="$ratio" 'BEGIN {print (r >= 0.8) ? "met" : "MISSED"}')")
    [ "$rss" != - ] && verdicts+=("peak RSS <= 32 MB + 8 KB x $k = $limit MB: $rss MB $(awk -v a="$rss" -v b="$limit" 'BEGIN {print (a <= b) ? "met" : "MISSED"}')")
    [ "$per_media" != - ] && verdicts+=("0 allocations per media packet / per SIP message of a known call at K=$k: $per_media / $per_sip $(awk -v a="$per_media" -v b="$per_sip" 'BEGIN {print (a <= 0 && b <= 0) ? "met" : "MISSED"}')")
  fi
  row "$k" "$packets" "$ch_pps" "$floor_pps" "$ratio" "$split_pps" "$vs_split" "$rss" "$limit" "$nofiles" "$steady" "$per_media" "$per_sip"
done

# HEP export: the same captures with --hep to the sink, against without.
hep_lines=()
for k in $k_list; do
  r=$results/k$k
  [ -s "$r.hep.sec" ] && [ -s "$r.callhaven.sec" ] || continue
  packets=$(info_count "load-k$k" packets)
  with=$(median < "$r.hep.sec")
  # the median of the runs' own ratios (each run with --hep beside its run without)
  factor=$(paste "$r.hep.sec" "$r.callhaven.sec" | awk '{print $1 / $2}' | median |
    awk '{printf "%.2f", $1}')
  counts=$(grep '^HEP to ' "$r.hep.log" | tail -1 | sed 's/^HEP to [^ ]* over udp: //')
  hep_lines+=("K=$k: $(awk -v p="$packets" -v s="$with" 'BEGIN {printf "%.0f", p / s}') packets/s with --hep, $factor x the time without (median of the runs' ratios); messages: $counts")
  verdicts+=("time with --hep <= 1.1 x without at K=$k: $factor $(awk -v f="$factor" 'BEGIN {print (f <= 1.1) ? "met" : "MISSED"}')")
done

first=${k_list%% *}
last=${k_list##* }
if [ -n "${ratio_of[$first]:-}" ] && [ -n "${ratio_of[$last]:-}" ] && [ "$first" != "$last" ]; then
  verdicts+=("ratio at K=$last >= 0.9 x ratio at K=$first: ${ratio_of[$last]} against $(awk -v r="${ratio_of[$first]}" 'BEGIN {printf "%.2f", 0.9 * r}') $(awk -v a="${ratio_of[$last]}" -v b="${ratio_of[$first]}" 'BEGIN {print (a >= 0.9 * b) ? "met" : "MISSED"}')")
  verdicts+=("no files, steady cost per media packet at K=$last <= 1.3 x at K=$first: ${steady_of[$last]} ns against $(awk -v c="${steady_of[$first]}" 'BEGIN {printf "%.0f", 1.3 * c}') ns $(awk -v a="${steady_of[$last]}" -v b="${steady_of[$first]}" 'BEGIN {print (a <= 1.3 * b) ? "met" : "MISSED"}')")
fi

# The long day.
long_rows=()
r=$results/longday
if [ "$do_long_day" = 1 ] && [ -s "$r.copy.sec" ]; then
  packets=$(info_count longday packets)
  calls=$(sed -n 's/.* of \([0-9]*\) calls .*/\1/p' "$work/longday.info")
  # calls that started within the idle time-out and a call's length before any
  # moment of the steady part are open then
  open=$(awk -v c="$calls" -v t="$long_total" -v l="$long_call" -v i="$long_idle" 'BEGIN {printf "%.0f", c * (l + 1.5 + i) / t}')
  copy_s=$(median < "$r.copy.sec")
  split_s=-
  [ -s "$r.splitter.sec" ] && split_s=$(median < "$r.splitter.sec")
  ch_s=- x_copy=- rss=- per_call=-
  if [ -s "$r.callhaven.sec" ]; then
    ch_s=$(median < "$r.callhaven.sec")
    x_copy=$(awk -v a="$ch_s" -v b="$copy_s" 'BEGIN {printf "%.2f", a / b}')
    verdicts+=("long day <= 4 x a plain copy: $x_copy $(awk -v r="$x_copy" 'BEGIN {print (r <= 4) ? "met" : "MISSED"}')")
    if [ -s "$r.callhaven.rss" ] && [ -s "$r.base.rss" ]; then
      peak=$(sort -n "$r.callhaven.rss" | tail -1)
      rss=$(awk -v k="$peak" 'BEGIN {printf "%.1f", k / 1024}')
      per_call=$(awk -v a="$peak" -v b="$(tail -1 "$r.base.rss")" -v n="$open" 'BEGIN {printf "%.2f", (a - b) / n}')
      verdicts+=("long day, peak RSS per open call <= 5 KiB: $per_call KiB $(awk -v r="$per_call" 'BEGIN {print (r <= 5) ? "met" : "MISSED"}')")
    fi
  fi
  two() { if [ "$1" = - ]; then echo -; else printf '%.2f' "$1"; fi; }
  long_rows+=("$(printf '%-9s %6s %8s %9s %9s %9s %7s %7s %9s' "$packets" "$calls" "$open" "$(two "$copy_s")" "$(two "$split_s")" "$(two "$ch_s")" "$x_copy" "$rss" "$per_call")")
fi

# The extended rules on the same plain traffic, no files written.
ext_rows=()
for k in $k_list; do
  r=$results/k$k
  [ -s "$r.nofiles.sec" ] && [ -s "$r.nofiles-ext.sec" ] || continue
  packets=$(info_count "load-k$k" packets)
  classic_ns=$(awk -v p="$packets" -v s="$(median < "$r.nofiles.sec")" 'BEGIN {printf "%.0f", s * 1e9 / p}')
  ext_ns=$(awk -v p="$packets" -v s="$(median < "$r.nofiles-ext.sec")" 'BEGIN {printf "%.0f", s * 1e9 / p}')
  ext_ratio=$(awk -v a="$ext_ns" -v b="$classic_ns" 'BEGIN {printf "%.2f", a / b}')
  ext_rows+=("$(printf '%-6s %8s %11s %11s %6s' "$k" "$packets" "$classic_ns" "$ext_ns" "$ext_ratio")")
  verdicts+=("--extended no-files ns/packet <= 1.15 x classic at K=$k: $ext_ns against $(awk -v c="$classic_ns" 'BEGIN {printf "%.0f", 1.15 * c}') $(awk -v r="$ext_ratio" 'BEGIN {print (r <= 1.15) ? "met" : "MISSED"}')")
done
if [ ${#ext_rows[@]} -gt 0 ]; then
  echo
  echo "--extended (no files written):"
  printf '%-6s %8s %11s %11s %6s\n' K packets "classic" "extended" ratio
  printf '%-6s %8s %11s %11s %6s\n' "" "" "ns/packet" "ns/packet" ""
  for line in "${ext_rows[@]}"; do echo "$line"; done
fi

# The call index: the same captures with files written, with and without --index.
index_rows=()
for k in $k_list; do
  r=$results/k$k
  [ -s "$r.callhaven.sec" ] && [ -s "$r.index.sec" ] || continue
  media=$(media_of "load-k$k")
  plain_s=$(median < "$r.callhaven.sec")
  index_s=$(median < "$r.index.sec")
  index_ratio=$(awk -v a="$index_s" -v b="$plain_s" 'BEGIN {printf "%.3f", a / b}')
  # the median of the runs' own ratios (each run with --index beside its run without)
  run_ratio=$(paste "$r.index.sec" "$r.callhaven.sec" | awk '{print $1 / $2}' | median |
    awk '{printf "%.3f", $1}')
  extra_ns=$(awk -v a="$index_s" -v b="$plain_s" -v m="$media" 'BEGIN {printf "%.1f", (a - b) * 1e9 / m}')
  index_rows+=("$(printf '%-6s %9s %10s %10s %6s %9s %13s' "$k" "$media" "$plain_s" "$index_s" "$index_ratio" "$run_ratio" "$extra_ns")")
  verdicts+=("--index run time <= 1.05 x without at K=$k (median of the runs' ratios): $run_ratio $(awk -v r="$run_ratio" 'BEGIN {print (r <= 1.05) ? "met" : "MISSED"}')")
done
if [ ${#index_rows[@]} -gt 0 ]; then
  echo
  echo "--index (files written, median wall seconds; run ratio: the median of each run's ratio):"
  printf '%-6s %9s %10s %10s %6s %9s %13s\n' K media without "--index" ratio "run ratio" "ns per media"
  for line in "${index_rows[@]}"; do echo "$line"; done
fi
if [ ${#long_rows[@]} -gt 0 ]; then
  echo
  echo "long day (100,000 calls of 30 s over 2,000 s, idle time-out 300 s):"
  printf '%-9s %6s %8s %9s %9s %9s %7s %7s %9s\n' packets calls "open" "copy" "splitter" callhaven "x copy" RSS "RSS/open"
  printf '%-9s %6s %8s %9s %9s %9s %7s %7s %9s\n' "" "" "at once" s s s "" MB "call KiB"
  for line in "${long_rows[@]}"; do echo "$line"; done
fi

verdicts+=("$live_verdict" "$drain_verdict")

echo
echo "columns: packets/s over the whole capture, wall clock; RSS the highest of the runs;"
echo "  no-files ns/packet: the whole capture with a spool in which no file can be created;"
echo "  steady columns: differences between captures of the same K calls with 'short' and"
echo "  'long' media (and with re-INVITEs), divided by the extra media packets (SIP messages)"
if [ ${#hep_lines[@]} -gt 0 ]; then
  echo
  echo "HEP export (--hep, UDP to a sink on 127.0.0.1 that reads and discards):"
  for l in "${hep_lines[@]}"; do echo "  $l"; done
fi
if [ -s "${extsip_out:-}" ]; then
  echo
  cat "$extsip_out"
fi
if [ -s "$live_out" ]; then
  echo
  echo "live replay (bench/live.sh):"
  grep -v '^live replay, ' "$live_out" | sed 's/^/  /'
fi
if [ -s "$drain_out" ]; then
  echo
  echo "ring drain (bench/drain.sh):"
  grep -v '^ring drain, ' "$drain_out" | sed 's/^/  /'
fi
echo
echo "targets:"
for v in "${verdicts[@]}"; do echo "  $v"; done
