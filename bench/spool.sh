#!/usr/bin/env bash
# Spool retention at scale: the start-up walk of a tree of 1,000,000 call
# files and the cost of a removal round per file.
#
#   bench/spool.sh [-b BUILD_DIR] [-w WORK_DIR] [-n FILES] [-p FILES_PER_HOUR] [--no-build]
#
# Lays the tree out (sparse files of 64 KiB: inodes, not disk) under WORK_DIR
# (default BUILD_DIR/bench-spool), prints the figures and removes the tree.
# The walk is timed with the tree in the page cache, as a restart finds it.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-bench
work=
files=1000000
per_hour=400
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    -b) build=$(realpath -m "$2"); shift 2 ;;
    -w) work=$(realpath -m "$2"); shift 2 ;;
    -n) files=$2; shift 2 ;;
    -p) per_hour=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "spool.sh: unknown argument '$1'" >&2; exit 1 ;;
  esac
done
work=${work:-$build/bench-spool}
if [ "$do_build" = 1 ]; then
  echo "building into $build ..." >&2
  "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
bench=$build/callhaven_spool_bench
[ -x "$bench" ] || { echo "spool.sh: $bench is missing (build first)" >&2; exit 1; }
mkdir -p "$work"
tree=$work/tree.$$
trap 'rm -rf "$tree"' EXIT
echo "df of $work: $(df -h --output=fstype,avail "$work" | tail -1)"
"$bench" "$tree" "$files" "$per_hour" 10
