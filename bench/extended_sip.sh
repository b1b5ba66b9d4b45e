#!/usr/bin/env bash
# Extended-SIP figures: SIP over TCP against the same SIP over UDP, and an
# INVITE flood beside real calls, with and without --extended.
#
#   bench/extended_sip.sh [-b BUILD_DIR] [-w WORK_DIR] [-n RUNS] [-c CALLS] [--no-build]
#
# Builds (Release) into BUILD_DIR (default build-bench/) unless --no-build,
# writes the captures once into WORK_DIR (default BUILD_DIR/extsip) with
# bench/sip_bench_gen.py, runs each RUNS times (default 5) and prints
# medians. CALLS calls for the TCP row (default 20000: 120,000 messages, ten
# at a time between two proxies on one connection); their method filter
# matches nothing, so only reading, reassembly and the call table run. The
# flood row: 25,000 unanswered INVITEs at 500 a second beside 200 answered
# calls with media, files written, under the usual open-file limit.
# Nothing here is a test: it prints figures.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
work=
runs=5
calls=20000
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$(realpath -m "$2"); shift 2 ;;
    -w) work=$(realpath -m "$2"); shift 2 ;;
    -n) runs=$2; shift 2 ;;
    -c) calls=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "extended_sip.sh: unknown argument '$1'" >&2; exit 1 ;;
  esac
done
work=${work:-$build/extsip}
mkdir -p "$work"
if [ "$do_build" = 1 ]; then
  echo "building into $build ..." >&2
  "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
callhaven=${CALLHAVEN_BIN:-$build/callhaven}
gen=$top/bench/sip_bench_gen.py
[ -x "$callhaven" ] || { echo "extended_sip.sh: $callhaven missing" >&2; exit 1; }

if [ ! -s "$work/sip-udp-$calls.pcap" ] || [ "$gen" -nt "$work/sip-udp-$calls.pcap" ]; then
  python3 "$gen" tcp "$calls" "$work/sip-udp-$calls.pcap" "$work/sip-tcp-$calls.pcap"
fi
if [ ! -s "$work/flood.pcap" ] || [ "$gen" -nt "$work/flood.pcap" ]; then
  python3 "$gen" flood 200 25000 500 "$work/flood.pcap"
fi

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

# timed RESULT COMMAND...: appends seconds to RESULT.sec and peak KB to RESULT.rss.
timed() {
  local result=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" > /dev/null 2> "$result.err" || true
  read -r sec kb < "$work/time.out"
  echo "$sec" >> "$result.sec"
  echo "$kb" >> "$result.rss"
}

rm -f "$work"/*.sec "$work"/*.rss
messages=$((calls * 6))
for _ in $(seq 1 "$runs"); do
  for transport in udp tcp; do
    spool=$work/spool-$transport
    rm -rf "$spool"; mkdir -p "$spool"
    timed "$work/$transport" "$callhaven" -f --extended -m '^$' -r "$work/sip-$transport-$calls.pcap" -d "$spool"
  done
  for mode in classic extended; do
    spool=$work/spool-flood-$mode
    rm -rf "$spool"; mkdir -p "$spool"
    opt=(); [ "$mode" = extended ] && opt=(--extended)
    timed "$work/flood-$mode" "$callhaven" -f "${opt[@]}" -r "$work/flood.pcap" -d "$spool"
    find "$spool" -name '*-real-*' | wc -l > "$work/flood-$mode.real"
    find "$spool" -name '*-scan-*' | wc -l > "$work/flood-$mode.scan"
  done
done

ns() { awk -v s="$(median < "$1.sec")" -v n="$messages" 'BEGIN {printf "%.0f", s * 1e9 / n}'; }
udp_ns=$(ns "$work/udp")
tcp_ns=$(ns "$work/tcp")
echo "SIP over TCP (--extended, $calls calls, $messages messages, no files; median of $runs runs):"
printf '  %-10s %12s\n' transport "ns/message"
printf '  %-10s %12s\n' UDP "$udp_ns" TCP "$tcp_ns"
echo "  TCP / UDP: $(awk -v a="$tcp_ns" -v b="$udp_ns" 'BEGIN {printf "%.2f", a / b}')"
echo
echo "INVITE flood (25,000 unanswered at 500/s beside 200 answered calls, files written):"
printf '  %-9s %8s %8s %11s %12s\n' rules seconds "RSS MB" "real calls" "flood files"
for mode in classic extended; do
  printf '  %-9s %8s %8s %11s %12s\n' "$mode" "$(median < "$work/flood-$mode.sec")" \
    "$(sort -n "$work/flood-$mode.rss" | tail -1 | awk '{printf "%.1f", $1 / 1024}')" \
    "$(cat "$work/flood-$mode.real")/200" "$(cat "$work/flood-$mode.scan")"
done
grep -h "unanswered calls written" "$work/flood-extended.err" | tail -1 | sed 's/^/  extended: /'
