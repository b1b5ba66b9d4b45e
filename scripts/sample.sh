#!/usr/bin/env bash
# Sets up, builds and records the calls of the bundled sample capture into
# ./spool, then lists the call files written with their packet counts.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build" >/dev/null
rm -rf "$top/spool"
"$top/build/callhaven" -f -r "$top/tests/data/sample.pcap" -d "$top/spool"
echo "Call files written under spool/:"
cd "$top/spool"
find . -name '*.pcap' | sort | while read -r f; do
  printf '%6d packets  %s\n' "$("$top/build/pcap_count" "$f")" "${f#./}"
done
