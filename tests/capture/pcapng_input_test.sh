#!/usr/bin/env bash
# Capture files in pcapng, the format that tshark and editcap write by
# default, are read like pcap: the sipp sample converted to pcapng by each
# tool must give the same call files, byte for byte, as the pcap original.
set -u
input=${CALLHAVEN_TEST_DATA:?}/sipp-calls.pcap
[ -x "${CALLHAVEN_BIN:-}" ] || { echo "FAIL: CALLHAVEN_BIN does not name the program"; exit 1; }
for tool in editcap tshark; do
    command -v $tool >/dev/null || { echo "FAIL: $tool missing: run scripts/setup.sh"; exit 1; }
done
tmp=$(mktemp -d /tmp/callhaven-pcapng.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

record() { # input, spool
    TZ=UTC "$CALLHAVEN_BIN" -f -r "$1" -d "$2" >"$2.out" 2>"$2.err"
    local status=$?
    [ $status = 0 ] || fail "status $status reading $1: $(cat "$2.err")"
}

record "$input" "$tmp/from-pcap"
count=$(find "$tmp/from-pcap" -name '*.pcap' | wc -l)
[ "$count" -ge 3 ] || fail "only $count call files from the pcap original"

editcap "$input" "$tmp/editcap.pcapng" || fail "editcap"
tshark -r "$input" -w "$tmp/tshark.pcapng" 2>/dev/null || fail "tshark"
for tool in editcap tshark; do
    file=$tmp/$tool.pcapng
    [ "$(od -An -tx1 -N4 "$file" | tr -d ' ')" = 0a0d0d0a ] || fail "$tool did not write pcapng"
    record "$file" "$tmp/from-$tool"
    diff -r "$tmp/from-pcap" "$tmp/from-$tool" >"$tmp/diff" ||
        fail "call files from $tool's pcapng differ from the pcap original: $(head -n 5 "$tmp/diff")"
    echo "$tool pcapng: the same $count call files"
done
echo "PASS: pcapng input read like pcap"
