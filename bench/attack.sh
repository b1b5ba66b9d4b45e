#!/usr/bin/env bash
# Attack figures: floods aimed at the old unkeyed bucket hash against the
# same floods with random names, and the idle sweep of many calls against
# the final close of the same calls.
#
#   bench/attack.sh [-b BUILD_DIR] [-w WORK_DIR] [-n RUNS] [-c COUNT] [--no-build]
#
# Builds (Release) into BUILD_DIR (default build-bench/) unless --no-build,
# writes the captures once into WORK_DIR (default BUILD_DIR/attack), runs
# callhaven on each RUNS times (default 5, alternating) and prints the median
# seconds, their ratio and the target next to it. COUNT calls per capture
# (default 20000). CALLHAVEN_BIN picks another binary (an older one, to see
# the attack work). Nothing here is a test: it prints figures.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
work=
runs=5
count=20000
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$(realpath -m "$2"); shift 2 ;;
    -w) work=$(realpath -m "$2"); shift 2 ;;
    -n) runs=$2; shift 2 ;;
    -c) count=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "attack.sh: unknown argument '$1'" >&2; exit 1 ;;
  esac
done
work=${work:-$build/attack}
mkdir -p "$work"
if [ "$do_build" = 1 ]; then
  echo "building into $build ..." >&2
  "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
attack=$build/callhaven_attack
callhaven=${CALLHAVEN_BIN:-$build/callhaven}
for f in "$attack" "$callhaven"; do
  [ -x "$f" ] || { echo "attack.sh: $f is missing (build first)" >&2; exit 1; }
done
ulimit -n "$(ulimit -Hn)"
export TZ=UTC

capture_of() { echo "$work/$1-$2-$count.pcap"; }
for kind in invite refused endpoint shared sweep; do
  for flavour in aimed random; do
    cap=$(capture_of "$kind" "$flavour")
    if [ ! -s "$cap" ] || [ "$attack" -nt "$cap" ]; then
      echo "generating $kind $flavour ..." >&2
      "$attack" "$kind" "$flavour" "$count" "$cap"
    fi
  done
done

# seconds KIND FLAVOUR: one run, its wall seconds. Media lookups are timed
# without call files (a method filter that records nothing), the sweep with
# them.
seconds() {
  local spool=$work/spool
  rm -rf "$spool"; mkdir -p "$spool"
  local extra=()
  case "$1" in endpoint|shared) extra=(-m '^$') ;; esac
  sync
  local t0 t1
  t0=$(date +%s%N)
  "$callhaven" -f -r "$(capture_of "$1" "$2")" -d "$spool" "${extra[@]}" >/dev/null 2>"$work/$1-$2.log" ||
    echo "attack.sh: $1 $2 ended with status $?" >&2
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", (b - a) / 1e9}'
}
median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

printf '%-9s %-44s %9s %9s %7s  %s\n' case "what" "aimed s" "random s" ratio target
for kind in invite refused endpoint shared sweep; do
  a=(); r=()
  for i in $(seq "$runs"); do
    if [ $((i % 2)) = 1 ]; then a+=("$(seconds "$kind" aimed)"); r+=("$(seconds "$kind" random)")
    else r+=("$(seconds "$kind" random)"); a+=("$(seconds "$kind" aimed)"); fi
  done
  ma=$(printf '%s\n' "${a[@]}" | median); mr=$(printf '%s\n' "${r[@]}" | median)
  case "$kind" in
    invite) what="$count INVITEs + 200s, colliding Call-IDs" ;;
    refused) what="$count NOTIFYs + 200s, colliding Call-IDs" ;;
    endpoint) what="$count calls, colliding endpoints, 10 RTP each" ;;
    shared) what="$count BYE'd calls on one endpoint, new SSRC" ;;
    sweep) what="$count calls: idle sweep (aimed) vs final close" ;;
  esac
  ratio=$(awk -v a="$ma" -v b="$mr" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-9s %-44s %9s %9s %7s  <= 1.5 %s\n' "$kind" "$what" "$ma" "$mr" "$ratio" \
    "$(awk -v x="$ratio" 'BEGIN {print (x <= 1.5) ? "(met)" : "(NOT met)"}')"
done
rm -rf "$work/spool"
