#!/usr/bin/env bash
# Regenerates sample.pcap, the bundled sample capture, with the project's own
# load generator: three calls of about 4 s (SIP with SDP, G.711 RTP both ways,
# RTCP sender reports), the first with RFC 2833 telephone events, and a little
# DNS/NTP/syslog noise. The output is the same byte for byte on every run.
#
#   tests/data/make_sample.sh [BUILD_DIR]    (default build/, built when needed)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
if [ ! -x "$build/callhaven_loadgen" ]; then
  "$top/scripts/build.sh" "$build" >/dev/null
fi
"$build/callhaven_loadgen" -o "$top/tests/data/sample.pcap" -s 1 --start 1709283600 \
  -k 3 --calls 3 -d 7 -c 4 --jitter 0.1 --events=3 --noise 2 --list
