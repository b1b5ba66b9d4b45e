#!/usr/bin/env bash
# Runs one fuzz target:
#   run_fuzz.sh BINARY CORPUS_DIR SECONDS WORK_DIR [libFuzzer options...]
# SECONDS 0 runs every input of CORPUS_DIR once (the regression run).
# Otherwise it fuzzes for SECONDS, starting from CORPUS_DIR; new inputs go to
# WORK_DIR/<target>-run/corpus, a crashing input to WORK_DIR/<target>-run/
# and the whole log to WORK_DIR/<target>-run.log (<target>-corpus for the
# regression run). CORPUS_DIR itself is never written.
set -u
seconds=$3
# Absolute paths: the targets change into their spool directory.
mkdir -p "$4"
bin=$(realpath "$1") corpus=$(realpath "$2") work=$(realpath "$4")
shift 4
name=$(basename "$bin")
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi

mode=$([ "$seconds" = 0 ] && echo corpus || echo run)
dir="$work/$name-$mode"
rm -rf "$dir"
mkdir -p "$dir/corpus" "$dir/tmp"
# The targets keep their spool directory under TMPDIR.
export TMPDIR="$dir/tmp"
log="$dir.log"

if [ "$seconds" = 0 ]; then
  inputs=("$corpus"/*)
  if [ ! -e "${inputs[0]}" ]; then
    echo "$name: no inputs in $corpus"
    exit 1
  fi
  "$bin" "${inputs[@]}" >"$log" 2>&1
  status=$?
  [ $status -eq 0 ] && echo "$name: ${#inputs[@]} corpus inputs ran clean"
else
  case "$name" in
    sequence_fuzz|decode_fuzz) max_len=32768 ;;
    *) max_len=8192 ;;
  esac
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -max_len="$max_len" -dict="$here/sip.dict" -artifact_prefix="$dir/" "$@" "$dir/corpus" "$corpus" >"$log" 2>&1
  status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cover=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  echo "$name: ${execs:-?} executions in $seconds s, ${cover:-cov: ?}, $(ls "$dir/corpus" | wc -l) new corpus inputs"
fi
if [ $status -ne 0 ]; then
  echo "$name: FAILED (status $status); the end of $log:"
  tail -n 60 "$log"
  ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2>/dev/null
fi
rm -rf "$dir/tmp"
exit $status
