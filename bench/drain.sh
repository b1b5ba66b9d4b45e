#!/usr/bin/env bash
# Ring drain: how fast callhaven empties a full kernel ring, beside tcpdump -w.
# Both capture on one end of a veth pair with the same large ring; a warm-up
# part of the K = 1,000 load sets the calls up while both run; then both are
# stopped (SIGSTOP), the next part of the load fills their rings, and each in
# turn is resumed (SIGCONT) alone on one CPU and timed until it is idle again:
# CPU time from /proc/PID/schedstat, wall time to its last moment on the CPU.
#
#   bench/drain.sh [-b BUILD_DIR] [-w WORK_DIR] [-c CAPTURE] [-s SPOOL_DIR] [-n RUNS]
#                  [--warm PACKETS] [-p PACKETS] [--ring MIB] [--cpu N] [--writer-cpu N]
#                  [--profile DIR] [--index] [--no-build]
#
# CAPTURE defaults to WORK_DIR/load-k1000.pcap (as bench/live.sh makes it);
# --warm (default 200000: the whole ramp of the 1,000 calls) is replayed at
# 400,000 packets/s while both capture, -p (default 500000) the packets that
# fill the stopped rings; --ring the ring of each in MiB (default 256, room
# for about 800,000 of these packets); --cpu the CPU both read on
# (default 14), kept busy for DRAIN_CPU_WARM_MS (default 300) just before
# each resume; --writer-cpu the CPU of callhaven's writing thread (default
# the one below --cpu); the senders and this script run on DRAIN_SENDER_CPUS
# (default 0-9). RUNS (default 5) fresh pairs, the order of the two resumes
# alternating; medians of the runs in which both took the whole load (a run
# in which either missed part of it is shown but left out). --profile DIR:
# perf record -g of each drain into DIR/callhaven-RUN.data and
# DIR/tcpdump-RUN.data (perf on the CPU slows the drain: the figures of such
# a run are not the programs' own). --index: callhaven records with its
# call index (its database in the spool). Needs root,
# tcpreplay, tcpdump, editcap, capinfos and python3. Exits 77 when it
# cannot run here, 1 when no run took the whole load.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
work=
capture=
spool_base=
runs=5
warm_packets=200000
fill_packets=500000
ring_mib=256
cpu=14
writer_cpu=
sender_cpus=${DRAIN_SENDER_CPUS:-0-9}
profile=
do_build=1
index_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$(realpath -m "$2"); shift 2 ;;
    -w) work=$(realpath -m "$2"); shift 2 ;;
    -c) capture=$(realpath -m "$2"); shift 2 ;;
    -s) spool_base=$(realpath -m "$2"); shift 2 ;;
    -n) runs=$2; shift 2 ;;
    -p) fill_packets=$2; shift 2 ;;
    --warm) warm_packets=$2; shift 2 ;;
    --ring) ring_mib=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --writer-cpu) writer_cpu=$2; shift 2 ;;
    --profile) profile=$(realpath -m "$2"); mkdir -p "$profile"; shift 2 ;;
    --index) index_args=(--index); shift ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,29p' "$0"; exit 0 ;;
    *) echo "drain.sh: unknown argument '$1'" >&2; exit 1 ;;
  esac
done
[ -n "$writer_cpu" ] || writer_cpu=$(( cpu > 0 ? cpu - 1 : 1 ))
for v in "$runs" "$fill_packets" "$ring_mib" "$cpu" "$writer_cpu"; do
  [[ $v =~ ^[1-9][0-9]*$|^0$ ]] || { echo "drain.sh: bad number '$v'" >&2; exit 1; }
done
[[ $warm_packets =~ ^[0-9]+$ ]] || { echo "drain.sh: bad number '$warm_packets'" >&2; exit 1; }
if [ "$runs" -lt 1 ] || [ "$fill_packets" -lt 1 ]; then
  echo "drain.sh: -n and -p must be at least 1" >&2; exit 1
fi
work=${work:-$build/bench}
# milliseconds the measured CPU is kept busy just before each resume
cpu_warm_ms=${DRAIN_CPU_WARM_MS:-300}
warm_ns=$(( cpu_warm_ms * 1000000 ))
warm_cpu=$cpu
[ "$cpu_warm_ms" -gt 0 ] || warm_cpu=-1
if [ -z "$spool_base" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then spool_base=/dev/shm; else spool_base=$work; fi
fi

skip() { echo "drain.sh: not measured: $*" >&2; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in ip tcpreplay tcpdump editcap capinfos python3 taskset; do
  command -v "$tool" > /dev/null || skip "$tool is missing (see scripts/packages.txt)"
done
[ -r "/proc/self/schedstat" ] || skip "no /proc/PID/schedstat (kernel without scheduler statistics)"

if [ "$do_build" = 1 ]; then
  echo "building into $build ..." >&2
  "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
callhaven=${CALLHAVEN_BIN:-$build/callhaven}
[ -x "$callhaven" ] || { echo "drain.sh: no callhaven binary at $callhaven (build first)" >&2; exit 1; }

if [ -z "$capture" ]; then
  capture=$work/load-k1000.pcap
  if [ ! -s "$capture" ]; then
    loadgen=$build/callhaven_loadgen
    [ -x "$loadgen" ] || { echo "drain.sh: $loadgen is missing (build first)" >&2; exit 1; }
    mkdir -p "$work"
    echo "generating load-k1000 ..." >&2
    "$loadgen" -o "$capture" -s 1 --start 1709283600 -k 1000 -d 24 -c 10 --ramp 2 \
      --events --noise 100 --orphan-rtp 10 2> "$work/load-k1000.info"
  fi
fi
[ -s "$capture" ] || { echo "drain.sh: no capture at $capture" >&2; exit 1; }

# ---- the namespaces, and everything removed on exit ---------------------------

. "$top/bench/veth_pair.sh"
veth_pair_up chdrain chd "$spool_base"

# ---- the two parts of the load ------------------------------------------------

echo "cutting $warm_packets + $fill_packets packets of $capture ..." >&2
if [ "$warm_packets" -gt 0 ]; then
  editcap -F pcap -r "$capture" "$tmp/warm.pcap" "1-$warm_packets"
fi
editcap -F pcap -r "$capture" "$tmp/fill.pcap" "$(( warm_packets + 1 ))-$(( warm_packets + fill_packets ))"
fill_packets=$(capinfos -T -r -c "$tmp/fill.pcap" | awk '{print $2}')

# resume PID: SIGCONT, then watch the scheduler statistics of its threads
# until none has run for 300 ms (both wait up to a second for a packet, so a
# drained one sleeps through that): "cpu_ns wall_ns timeslices write_calls
# bytes_written other_cpu_ns": the CPU time and time slices of the thread that
# reads the ring, the time to the last moment any thread ran, and the CPU
# time of its other threads.
resume() {
  python3 - "$1" "$warm_cpu" "$warm_ns" << 'EOF'
import os, signal, sys, time
pid, warm_cpu, warm_ns = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def sample():
    runs, slices = {}, 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                run_ns, _, n = f.read().split()
        except OSError:
            continue
        runs[int(tid)] = int(run_ns)
        if int(tid) == pid:
            slices = int(n)
    return runs, slices
def writes():
    io = dict(line.split(": ") for line in open("/proc/%d/io" % pid).read().splitlines())
    return int(io["syscw"]), int(io["wchar"])
# The measured CPU, busy for a moment first: a CPU that has been idle
# runs the first fraction of a second after it slowly.
if warm_cpu >= 0:
    home = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {warm_cpu})
    until = time.monotonic_ns() + warm_ns
    while time.monotonic_ns() < until:
        pass
    os.sched_setaffinity(0, home)
runs0, slices0 = sample()
syscw0, wchar0 = writes()
start = time.monotonic_ns()
os.kill(pid, signal.SIGCONT)
last_total, last_change = sum(runs0.values()), start
runs = runs0
while True:
    time.sleep(0.0005)
    now = time.monotonic_ns()
    runs, slices = sample()
    total = sum(runs.values())
    if total != last_total:
        last_total, last_change = total, now
    elif now - last_change > 300_000_000 or now - start > 60_000_000_000:
        break
syscw, wchar = writes()
main = runs.get(pid, 0) - runs0.get(pid, 0)
others = sum(r - runs0.get(t, 0) for t, r in runs.items() if t != pid)
print(main, last_change - start, slices - slices0, syscw - syscw0, wchar - wchar0, others)
EOF
}

# pin_writer PID: callhaven's writing thread onto the writer's CPU, the rest
# of it onto the reading CPU.
pin_writer() {
  local task
  for task in /proc/"$1"/task/*; do
    if [ "$(cat "$task/comm" 2> /dev/null)" = callhaven-write ]; then
      taskset -p -c "$writer_cpu" "${task##*/}" > /dev/null
    else
      taskset -p -c "$cpu" "${task##*/}" > /dev/null
    fi
  done
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# ---- the runs -----------------------------------------------------------------

results=$tmp/results
: > "$results"
echo "drain: warm-up $warm_packets packets, fill $fill_packets packets, rings of $ring_mib MiB, CPU $cpu, $runs runs" >&2
for run_no in $(seq 1 "$runs"); do
  run=$tmp/run
  rm -rf "$run"
  mkdir -p "$run/spool"
  ip netns exec "$ns_cap" taskset -c "$cpu" tcpdump -Z root -n -i "$if_cap" -B $(( ring_mib * 1024 )) \
    -w "$run/tcpdump.pcap" > /dev/null 2> "$run/tcpdump.err" &
  td=$!
  pids+=("$td")
  ip netns exec "$ns_cap" taskset -c "$cpu,$writer_cpu" "$callhaven" -f -i "$if_cap" -d "$run/spool" -B "${ring_mib}MiB" \
    "${index_args[@]}" > /dev/null 2> "$run/callhaven.err" &
  ch=$!
  pids+=("$ch")
  wait_sockets 2 || echo "drain.sh: warning: the captures did not bind to $if_cap" >&2
  wait_rings "$td" "$ch" || echo "drain.sh: warning: a capture did not map its ring" >&2
  pin_writer "$ch"
  sleep 0.5
  if [ "$warm_packets" -gt 0 ]; then
    ip netns exec "$ns_send" taskset -c "$sender_cpus" tcpreplay -K -i "$if_send" --pps=400000 "$tmp/warm.pcap" \
      > "$run/warm.out" 2>&1 || echo "drain.sh: warning: the warm-up replay ended with status $?" >&2
    sleep 2   # both take the warm-up in; the last ring block goes to them by its time-out
  fi
  kill -STOP "$td" "$ch"
  rx0=$(rx_packets)
  ip netns exec "$ns_send" taskset -c "$sender_cpus" tcpreplay -K -i "$if_send" --topspeed "$tmp/fill.pcap" \
    > "$run/fill.out" 2>&1 || echo "drain.sh: warning: the fill replay ended with status $?" >&2
  filled=$(( $(rx_packets) - rx0 ))
  sleep 1.5   # every ring block retired (the kernel hands a part-filled block over after 1 s)
  if [ $(( run_no % 2 )) = 1 ]; then order="td ch"; else order="ch td"; fi
  for who in $order; do
    if [ "$who" = td ]; then pid=$td; name=tcpdump; else pid=$ch; name=callhaven; fi
    [ -z "$profile" ] || { perf record -q -g -p "$pid" -o "$profile/$name-$run_no.data" 2> /dev/null & prof=$!; sleep 0.5; }
    fig=$(resume "$pid")
    [ -z "$profile" ] || { kill -INT "$prof"; wait "$prof" || true; }
    if [ "$who" = td ]; then td_fig=$fig; else ch_fig=$fig; fi
  done
  stop_and_wait "$ch"
  stop_and_wait "$td"
  pids=()
  expected=$(( warm_packets + filled ))
  ch_recv=$(count_of "$run/callhaven.err" "received by filter")
  ch_drop=$(count_of "$run/callhaven.err" "dropped by kernel")
  td_recv=$(count_of "$run/tcpdump.err" "received by filter")
  td_drop=$(count_of "$run/tcpdump.err" "dropped by kernel")
  td_file=$(capinfos -T -r -c "$run/tcpdump.pcap" 2> /dev/null | awk '{print $2}')
  [ "$filled" = "$fill_packets" ] || echo "drain.sh: warning: $filled of $fill_packets fill packets reached the capture end" >&2
  # A run in which either missed part of the load (the calls of a missed
  # INVITE go unrecorded, and their packets cost almost nothing) is shown but
  # left out of the medians.
  whole=1
  for fig in "callhaven ${ch_recv:-?} ${ch_drop:-?}" "tcpdump ${td_recv:-?} ${td_drop:-?}"; do
    read -r who_name got dropped <<< "$fig"
    if [ "$got" != "$expected" ] || [ "$dropped" != 0 ]; then
      echo "drain.sh: warning: run $run_no: $who_name received $got of $expected packets, dropped $dropped: the figure is not a full ring's (left out of the medians)" >&2
      whole=0
    fi
  done
  if [ "${td_file:-0}" != "$expected" ]; then
    echo "drain.sh: warning: run $run_no: tcpdump wrote ${td_file:-0} of $expected packets (left out of the medians)" >&2
    whole=0
  fi
  # run filled, then for callhaven and tcpdump: cpu_ns wall_ns slices
  # write_calls bytes other_cpu_ns; whole
  echo "$run_no $filled $ch_fig $td_fig $whole" >> "$results"
  echo "  run $run_no ($order): $filled packets; callhaven $ch_fig, tcpdump $td_fig (cpu ns, wall ns, slices, writes, bytes, other threads' cpu ns)" >&2
  rm -rf "$run"
done

# ---- the table ----------------------------------------------------------------

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "machine: ${cpu_model:-unknown CPU}, $(getconf _NPROCESSORS_ONLN) CPUs, $(uname -sr); load average $(cut -d' ' -f1-3 /proc/loadavg); $(tcpdump --version 2>&1 | head -1 | awk '{print "tcpdump " $3}'), $(tcpdump --version 2>&1 | sed -n 's/^libpcap version \([^ ]*\).*/libpcap \1/p')"
echo "load: $warm_packets packets of warm-up, then $fill_packets into the stopped rings ($(basename "$capture")); rings of $ring_mib MiB; both read on CPU $cpu, callhaven's writing thread on CPU $writer_cpu; files on $(df -T "$tmp" | awk 'NR==2 {print $2}'); $(date -u +%Y-%m-%d)"
echo
row() { printf '%-4s %8s %9s %9s %9s %6s %7s %9s %9s %6s %7s %6s\n' "$@"; }
row run packets callhaven callhaven callhaven "" "" tcpdump tcpdump "" "" rate
row "" "" "read ns/p" "write ns/p" "wall ns/p" slices writes "cpu ns/p" "wall ns/p" slices writes ratio
# results: 1 run, 2 filled, 3-8 callhaven (cpu wall slices writes bytes others), 9-14 tcpdump, 15 whole
awk '{printf "%s %s %.1f %.1f %.1f %s %s %.1f %.1f %s %s %.3f %s\n", $1, $2, $3 / $2, $8 / $2, $4 / $2, $5, $6, $9 / $2, $10 / $2, $11, $12, $10 / $4, $15}' "$results" > "$tmp/rows"
while read -r -a f; do
  if [ "${f[12]}" = 1 ]; then row "${f[@]:0:12}"; else echo "$(row "${f[@]:0:12}")  (left out: not the whole load)"; fi
done < "$tmp/rows"
whole_runs=$(awk '$13 == 1' "$tmp/rows" | wc -l)
if [ "$whole_runs" = 0 ]; then
  echo
  echo "ring drain, callhaven >= 0.9 x the rate of tcpdump -w: no run took the whole load, no figure"
  exit 1
fi
ch_cpu=$(awk '$13 == 1 {print $3}' "$tmp/rows" | median)
ch_writer=$(awk '$13 == 1 {print $4}' "$tmp/rows" | median)
ch_wall=$(awk '$13 == 1 {print $5}' "$tmp/rows" | median)
td_cpu=$(awk '$13 == 1 {print $8}' "$tmp/rows" | median)
td_wall=$(awk '$13 == 1 {print $9}' "$tmp/rows" | median)
ratio=$(awk '$13 == 1 {print $12}' "$tmp/rows" | median)
ch_bytes=$(awk '$15 == 1 {print $7 / $2}' "$results" | median)
td_bytes=$(awk '$15 == 1 {print $13 / $2}' "$results" | median)
echo
[ "$whole_runs" = "$runs" ] || echo "medians of the $whole_runs runs that took the whole load"
echo "median: callhaven $ch_wall ns wall per packet (its reading thread $ch_cpu ns of CPU, its writing thread $ch_writer ns), tcpdump -w $td_wall ns wall ($td_cpu ns of CPU)"
echo "written per packet: callhaven $ch_bytes bytes, tcpdump $td_bytes bytes"
echo "columns: read ns/p = run time of the thread that reads the ring (/proc/PID/schedstat) from"
echo "  SIGCONT until idle, over the packets in the ring; write ns/p = the same of callhaven's"
echo "  other threads (the one that writes the call files); wall ns/p = SIGCONT to the last"
echo "  moment any of its threads was on a CPU; slices = times the reading thread was put on the"
echo "  CPU; writes = write calls (/proc/PID/io) during the drain; ratio = tcpdump's wall time"
echo "  over callhaven's in the same run (callhaven's rate as a share of tcpdump's)"
awk -v r="$ratio" 'BEGIN { printf "ring drain, callhaven >= 0.9 x the rate of tcpdump -w: %.2f %s\n", r, (r >= 0.9) ? "met" : "MISSED" }'
