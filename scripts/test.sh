#!/usr/bin/env bash
# Sets up, builds and runs every test; then builds everything again with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer (any finding ends
# the process that made it) and the fuzz targets into build-asan/, and runs
# every test there, the short fuzzing runs and the fuzz corpora among them.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$top/scripts/setup.sh"

"$top/scripts/build.sh" "$top/build"
status=0
(cd "$top/build" && ctest --output-on-failure -j"$jobs") || status=$?

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
if [ -x /usr/bin/llvm-symbolizer-14 ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi
CC=clang CXX=clang++ "$top/scripts/build.sh" "$top/build-asan" \
  -DCALLHAVEN_SANITIZE=ON -DCALLHAVEN_FUZZ=ON
(cd "$top/build-asan" && ctest --output-on-failure -j"$jobs") || status=$?
exit "$status"
