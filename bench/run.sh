#!/usr/bin/env bash
# Benchmark: callhaven against the libpcap floor on generated carrier-like
# captures, for K = 100, 1,000 and 10,000 concurrent calls.
#
#   bench/run.sh [-b BUILD_DIR] [-w WORK_DIR] [-n RUNS] [-k "100 1000 10000"] [--no-build]
#
# Builds the project (Release) into BUILD_DIR (default build-bench/), writes
# the captures once into WORK_DIR (default BUILD_DIR/bench, reused by later
# runs) and prints one table. Nothing here is a test: it prints figures and
# the targets next to them.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
work=
runs=3
k_list="100 1000 10000"
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$(realpath -m "$2"); shift 2 ;;
    -w) work=$(realpath -m "$2"); shift 2 ;;
    -n) runs=$2; shift 2 ;;
    -k) k_list=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; exit 1 ;;
  esac
done
work=${work:-$build/bench}
mkdir -p "$work"

if [ "$do_build" = 1 ]; then
  echo "building into $build ..." >&2
  "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
loadgen=$build/callhaven_loadgen
floor=$build/callhaven_floor
counter=$build/libcallhaven_alloc_counter.so
callhaven=${CALLHAVEN_BIN:-$build/callhaven}
for f in "$loadgen" "$floor" "$counter"; do
  [ -e "$f" ] || { echo "run.sh: $f is missing (build first)" >&2; exit 1; }
done
have_callhaven=1
[ -x "$callhaven" ] || { have_callhaven=0; echo "run.sh: no callhaven binary at $callhaven; its columns stay empty" >&2; }
timer=/usr/bin/time
[ -x "$timer" ] || { timer=; echo "run.sh: /usr/bin/time missing (package 'time'); no memory figures" >&2; }

# Every call file and every floor file is open at once: allow as many as the hard limit.
ulimit -n "$(ulimit -Hn)"
export TZ=UTC
start_epoch=1709283600   # 2024-03-01 09:00:00 UTC, the generator's default

# Shape of the load for each K: total seconds, call seconds, ramp seconds.
# About 1 M, 2 M and 4 M packets. Every 4th call carries RFC 2833 events;
# DNS/NTP/syslog noise at 100 packets/s and 10 RTP streams without SIP ride along.
load_shape() {
  case "$1" in
    100) echo "110 30 10" ;;
    1000) echo "24 10 2" ;;
    10000) echo "6 4 1" ;;
    *) echo "20 10 2" ;;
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
info_packets() { info_count "$1" packets; }

median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

now_ns() { date +%s%N; }

# timed OUT_PREFIX CMD...: runs CMD, appends its wall seconds to OUT_PREFIX.sec
# and its peak resident set (KB) to OUT_PREFIX.rss.
timed() {
  local out=$1; shift
  sync
  local t0 t1
  t0=$(now_ns)
  if [ -n "$timer" ]; then
    "$timer" -f %M -o "$out.rss.tmp" "$@" > /dev/null 2>> "$out.log"
    cat "$out.rss.tmp" >> "$out.rss"
  else
    "$@" > /dev/null 2>> "$out.log"
  fi
  t1=$(now_ns)
  echo "$t0 $t1" | awk '{printf "%.6f\n", ($2 - $1) / 1e9}' >> "$out.sec"
}

# A spool directory in which no call file can be created, also for root:
# the day directories that the capture's calls would use exist as plain
# files, so mkdir of the day and hour directories fails and the file's open
# fails with ENOTDIR. (Permission bits do not stop root, and a read-only bind
# mount or a full tmpfs needs mount privileges that a container may lack.)
make_blocked_spool() {   # SPOOL FIRST_EPOCH LAST_EPOCH
  rm -rf "$1"
  mkdir -p "$1"
  local t=$2
  while [ "$t" -le $(( $3 + 86400 )) ]; do
    : > "$1/$(date -u -d "@$t" +%Y%m%d)"
    t=$(( t + 86400 ))
  done
}

results=$work/results
rm -rf "$results"
mkdir -p "$results"

for k in $k_list; do
  read -r total call ramp <<< "$(load_shape "$k")"
  name=load-k$k-d$total-c$call
  generate "$name" -k "$k" -d "$total" -c "$call" --ramp "$ramp" --events --noise 100 --orphan-rtp 10
  cap=$work/$name.pcap
  packets=$(info_packets "$name")
  r=$results/k$k
  echo "K=$k: $packets packets, $runs runs ..." >&2
  for i in $(seq 1 "$runs"); do
    # alternate the order so that neither always runs on a warmer cache
    if [ $(( i % 2 )) = 1 ]; then order="callhaven floor"; else order="floor callhaven"; fi
    for who in $order; do
      spool=$work/spool-$who
      rm -rf "$spool"
      mkdir -p "$spool"
      if [ "$who" = floor ]; then
        timed "$r.floor" "$floor" "$cap" "$k" "$spool"
      elif [ "$have_callhaven" = 1 ]; then
        timed "$r.callhaven" "$callhaven" -f -r "$cap" -d "$spool"
      fi
    done
  done
  rm -rf "$work/spool-floor" "$work/spool-callhaven"

  # no files written: only decoding and lookups run
  if [ "$have_callhaven" = 1 ]; then
    blocked=$work/spool-blocked
    make_blocked_spool "$blocked" "$start_epoch" $(( start_epoch + total ))
    before=$(find "$blocked" | wc -l)
    for i in $(seq 1 "$runs"); do
      timed "$r.nofiles" "$callhaven" -f -r "$cap" -d "$blocked"
    done
    after=$(find "$blocked" | wc -l)
    [ "$before" = "$after" ] || echo "run.sh: warning: something was created in $blocked" >&2
    rm -rf "$blocked"
  fi

  # heap allocations in steady state: the same K calls (one per line, fixed
  # length) with 2 s and with 3 s of media, and the 2 s capture with a
  # re-INVITE every 0.5 s; the differences over the extra media packets and
  # the extra SIP messages of known calls
  if [ "$have_callhaven" = 1 ]; then
    for v in short long refresh; do
      case $v in
        short) args="-c 2 -d 5" ;;
        long) args="-c 3 -d 6" ;;
        refresh) args="-c 2 -d 5 --refresh 0.5" ;;
      esac
      # shellcheck disable=SC2086
      generate "alloc-k$k-$v" -k "$k" --calls "$k" --jitter 0 --ramp 1 --events $args
      spool=$work/spool-alloc
      rm -rf "$spool"
      mkdir -p "$spool"
      rm -f "$r.alloc-$v"
      CALLHAVEN_ALLOC_COUNT_FILE=$r.alloc-$v LD_PRELOAD=$counter \
        "$callhaven" -f -r "$work/alloc-k$k-$v.pcap" -d "$spool" > /dev/null 2>> "$r.alloc.log" || true
      rm -rf "$spool"
    done
  fi
done

# ---- the table --------------------------------------------------------------

alloc_total() { [ -s "$1" ] && awk '{print $3}' "$1" | tail -1 || echo; }
media_of() { echo $(( $(info_count "$1" rtp) + $(info_count "$1" events) + $(info_count "$1" rtcp) )); }

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo
echo "machine: ${cpu:-unknown CPU}, $(nproc) CPUs, $(awk '/MemTotal/ {printf "%.0f GB", $2/1048576}' /proc/meminfo) RAM, $(uname -sr)"
echo "spool: $(df -T "$work" | awk 'NR==2 {print $2 " on " $1}'), median of $runs runs, $(date -u +%Y-%m-%d)"
echo
printf '%-6s %9s %14s %12s %6s %10s %10s %10s %13s %13s\n' \
  K packets callhaven/s floor/s ratio "RSS MB" "RSS limit" "no-files" "allocs/media" "allocs/SIP"
printf '%-6s %9s %14s %12s %6s %10s %10s %10s %13s %13s\n' \
  "" "" "" "" "" "" "MB" "ns/pkt" "packet" "msg (known)"

declare -A ratio_of nofiles_of
verdicts=()
for k in $k_list; do
  read -r total call ramp <<< "$(load_shape "$k")"
  name=load-k$k-d$total-c$call
  r=$results/k$k
  packets=$(info_packets "$name")
  floor_s=$(median < "$r.floor.sec")
  floor_pps=$(awk -v p="$packets" -v s="$floor_s" 'BEGIN {printf "%.0f", p / s}')
  ch_pps=- ratio=- rss=- nofiles=- per_media=- per_sip=-
  limit=$(awk -v k="$k" 'BEGIN {printf "%.1f", 32 + 8 * k / 1024}')
  if [ -s "$r.callhaven.sec" ]; then
    ch_s=$(median < "$r.callhaven.sec")
    ch_pps=$(awk -v p="$packets" -v s="$ch_s" 'BEGIN {printf "%.0f", p / s}')
    ratio=$(awk -v a="$ch_pps" -v b="$floor_pps" 'BEGIN {printf "%.2f", a / b}')
    ratio_of[$k]=$ratio
    [ -s "$r.callhaven.rss" ] && rss=$(sort -n "$r.callhaven.rss" | tail -1 | awk '{printf "%.1f", $1 / 1024}')
    nofiles_s=$(median < "$r.nofiles.sec")
    nofiles=$(awk -v p="$packets" -v s="$nofiles_s" 'BEGIN {printf "%.0f", s * 1e9 / p}')
    nofiles_of[$k]=$nofiles
    a_short=$(alloc_total "$r.alloc-short")
    a_long=$(alloc_total "$r.alloc-long")
    a_refresh=$(alloc_total "$r.alloc-refresh")
    if [ -n "$a_short" ] && [ -n "$a_long" ] && [ -n "$a_refresh" ]; then
      dm=$(( $(media_of "alloc-k$k-long") - $(media_of "alloc-k$k-short") ))
      ds=$(( $(info_count "alloc-k$k-refresh" sip) - $(info_count "alloc-k$k-short" sip) ))
      per_media=$(awk -v a="$a_long" -v b="$a_short" -v n="$dm" 'BEGIN {printf "%.4f", (a - b) / n}')
      per_sip=$(awk -v a="$a_refresh" -v b="$a_short" -v n="$ds" 'BEGIN {printf "%.4f", (a - b) / n}')
    fi
    verdicts+=("ratio >= 0.8 at K=$k: $ratio $(awk -v r="$ratio" 'BEGIN {print (r >= 0.8) ? "met" : "MISSED"}')")
    [ "$rss" != - ] && verdicts+=("RSS <= $limit MB at K=$k: $rss MB $(awk -v a="$rss" -v b="$limit" 'BEGIN {print (a <= b) ? "met" : "MISSED"}')")
    [ "$per_media" != - ] && verdicts+=("0 allocations per media packet and per known-call SIP message at K=$k: $per_media / $per_sip $(awk -v a="$per_media" -v b="$per_sip" 'BEGIN {print (a <= 0 && b <= 0) ? "met" : "MISSED"}')")
  fi
  printf '%-6s %9s %14s %12s %6s %10s %10s %10s %13s %13s\n' \
    "$k" "$packets" "$ch_pps" "$floor_pps" "$ratio" "$rss" "$limit" "$nofiles" "$per_media" "$per_sip"
done

first=${k_list%% *}
last=${k_list##* }
if [ -n "${ratio_of[$first]:-}" ] && [ -n "${ratio_of[$last]:-}" ] && [ "$first" != "$last" ]; then
  verdicts+=("ratio at K=$last >= 0.9 x ratio at K=$first: ${ratio_of[$last]} vs $(awk -v r="${ratio_of[$first]}" 'BEGIN {printf "%.2f", 0.9 * r}') $(awk -v a="${ratio_of[$last]}" -v b="${ratio_of[$first]}" 'BEGIN {print (a >= 0.9 * b) ? "met" : "MISSED"}')")
  verdicts+=("no-files cost at K=$last <= 1.3 x cost at K=$first: ${nofiles_of[$last]} ns vs $(awk -v c="${nofiles_of[$first]}" 'BEGIN {printf "%.0f", 1.3 * c}') ns $(awk -v a="${nofiles_of[$last]}" -v b="${nofiles_of[$first]}" 'BEGIN {print (a <= 1.3 * b) ? "met" : "MISSED"}')")
fi

# Live capture (tcpreplay into a veth pair inside a network namespace, callhaven
# and tcpdump -w side by side at rising rates) is not measured yet.
verdicts+=("live replay, callhaven >= 0.9 x tcpdump -w rate with no kernel drops: not measured yet")

echo
echo "targets:"
for v in "${verdicts[@]}"; do echo "  $v"; done
