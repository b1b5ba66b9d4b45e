#!/usr/bin/env bash
# Sets up, builds, records the bundled sample capture into ./spool with its
# call index, and serves it on http://127.0.0.1:8060/ until Ctrl-C.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build" >/dev/null
rm -rf "$top/spool"
"$top/build/callhaven" -f -r "$top/tests/data/sample.pcap" -d "$top/spool" --index
exec "$top/build/callhaven-web" -d "$top/spool" "$@"
