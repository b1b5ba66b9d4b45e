#!/usr/bin/env bash
# Fuzzes one target (one of the corpora in tests/fuzz/corpus: decode,
# offline_reader, packet, sdp_reader, sequence, sip_facts, sip_parser,
# sip_text, tcp_stream, web_call; or all of them one after the other) for
# SECONDS each, starting from its corpus:
#   scripts/fuzz.sh TARGET SECONDS
# Builds with clang into build-fuzz/. New inputs and any crashing input stay
# in build-fuzz/fuzz-work/<target>_fuzz-run/; to keep a crashing input as a
# regression case, copy it into tests/fuzz/corpus/<target>/.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
known=()
for dir in "$top"/tests/fuzz/corpus/*/; do
  known+=("$(basename "$dir")")
done
usage() {
  echo "usage: scripts/fuzz.sh $(IFS='|'; echo "${known[*]}")|all SECONDS" >&2
  exit 1
}
[ $# -eq 2 ] || usage
case "$2" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS is a whole number, not '$2'" >&2; exit 1 ;;
esac
if [ "$1" = all ]; then
  targets=("${known[@]}")
elif [ -d "$top/tests/fuzz/corpus/$1" ] && [[ "$1" != */* ]] && [[ "$1" != .* ]]; then
  targets=("$1")
else
  echo "unknown fuzz target '$1'" >&2
  usage
fi
"$top/scripts/setup.sh"
CC=clang CXX=clang++ "$top/scripts/build.sh" "$top/build-fuzz" -DCALLHAVEN_FUZZ=ON -DBUILD_TESTING=OFF
status=0
for t in "${targets[@]}"; do
  bash "$top/fuzz/run_fuzz.sh" "$top/build-fuzz/${t}_fuzz" "$top/tests/fuzz/corpus/$t" "$2" \
    "$top/build-fuzz/fuzz-work" || status=$?
done
exit "$status"
