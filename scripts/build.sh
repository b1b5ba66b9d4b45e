#!/usr/bin/env bash
# Configures and builds into build/ (or the directory given as $1, with extra cmake flags after it).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
cmake -S "$top" -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
