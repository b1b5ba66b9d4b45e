#!/usr/bin/env bash
# Fuzzes one target (packet, sip_text, sequence, web_call, or all of them one after
# the other) for SECONDS each, starting from its corpus in tests/fuzz/corpus:
#   scripts/fuzz.sh TARGET SECONDS
# Builds with clang into build-fuzz/. New inputs and any crashing input stay
# in build-fuzz/fuzz-work/<target>_fuzz-run/; to keep a crashing input as a
# regression case, copy it into tests/fuzz/corpus/<target>/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 2 ]; then
  echo "usage: scripts/fuzz.sh packet|sip_text|sequence|web_call|sip_facts|all SECONDS" >&2
  exit 1
fi
case "$1" in
  packet|sip_text|sequence|web_call|sip_facts) targets=("$1") ;;
  all) targets=(packet sip_text sequence web_call sip_facts) ;;
  *) echo "unknown fuzz target '$1'" >&2; exit 1 ;;
esac
"$top/scripts/setup.sh"
CC=clang CXX=clang++ "$top/scripts/build.sh" "$top/build-fuzz" -DCALLHAVEN_FUZZ=ON -DBUILD_TESTING=OFF
status=0
for t in "${targets[@]}"; do
  bash "$top/fuzz/run_fuzz.sh" "$top/build-fuzz/${t}_fuzz" "$top/tests/fuzz/corpus/$t" "$2" \
    "$top/build-fuzz/fuzz-work" || status=$?
done
exit "$status"
