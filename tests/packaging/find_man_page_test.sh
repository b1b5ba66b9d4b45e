#!/usr/bin/env bash
# The finder's manual page: groff finds nothing to warn about, and every
# option the finder takes has its item.
set -u
src=${CALLHAVEN_SOURCE_DIR:?}
page=$src/doc/callhaven-find.1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 77; }

warnings=$(groff -man -ww -z "$page" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "groff -man -ww -z exited with $status"
[ -z "$warnings" ] || fail "groff -man -ww -z reports:"$'\n'"$warnings"

# Every long option in the finder's table, and -d.
options=$(sed -n 's/^ *{"\([a-z-]*\)", \(required\|no\)_argument.*/\1 \2/p' "$src/src/find/callhaven_find.cpp")
[ -n "$options" ] || fail "no long options found in src/find/callhaven_find.cpp"
while read -r name kind; do
    escaped=${name//-/\\\\-}
    if [ "$kind" = required ]; then
        grep -qE "^\.BI \\\\-\\\\-$escaped \" [a-z]" "$page" || fail "no item '.BI \\-\\-$name \" argument\"'"
    else
        grep -qE "^\.B \\\\-\\\\-$escaped$" "$page" || fail "no item '.B \\-\\-$name'"
    fi
done <<<"$options"
grep -qE '^\.BI \\-d " spool"' "$page" || fail "no item for -d"
grep -qF '"callhaven-find' "$src/src/find/callhaven_find.cpp" || fail "the finder's messages changed name"

[ "$failures" -eq 0 ] || exit 1
echo "ok"
