#!/usr/bin/env bash
# The manual page: groff finds nothing to warn about, and the page documents
# what the program really has (options, -R words, defaults, the character that
# replaces "/" in file names, exit statuses, files).
set -u
src=${CALLHAVEN_SOURCE_DIR:?}
page=$src/doc/callhaven.8
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

command -v groff >/dev/null || { echo "SKIP: groff is not installed"; exit 77; }

warnings=$(groff -man -ww -z "$page" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "groff -man -ww -z exited with $status"
[ -z "$warnings" ] || fail "groff -man -ww -z reports:"$'\n'"$warnings"

# Every option of the command line has its own item, with its argument when
# it takes one. The option string must be the one the program hands to getopt.
options="i:r:d:v:m:n:R:l:B:fpUt"
grep -qF "\"$options\"" "$src/src/capture/command_line.cpp" ||
    grep -qF "\"-$options\"" "$src/src/capture/command_line.cpp" ||
    fail "the program's option string is no longer $options: update the manual and this test"
rest=$options
while [ -n "$rest" ]; do
    letter=${rest:0:1}
    rest=${rest:1}
    if [ "${rest:0:1}" = ":" ]; then
        rest=${rest:1}
        grep -qE "^\.BI \\\\-$letter \" [A-Za-z]" "$page" || fail "no item '.BI \\-$letter \" argument\"'"
    else
        grep -qE "^\.B \\\\-$letter$" "$page" || fail "no item '.B \\-$letter'"
    fi
done

# The page as a reader sees it, unwrapped and unhyphenated, one line per paragraph.
text=$(groff -man -Tutf8 -P-cbou -rLL=2000n -rHY=0 "$page" 2>/dev/null |
    sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g; s/^ *//; s/  */ /g')
has() { grep -qF -- "$1" <<<"$text" || fail "the page does not say: $1"; }

for word in none rtp rtp+rtcp all rtpevent t38; do
    grep -qiF "\"$word\"" "$src/src/capture/command_line.cpp" || fail "the program no longer knows -R $word"
    pattern=${word//+/\\+}
    grep -qE "^\.BR? (.*[ \"])?$pattern([ \"]|$)" "$page" || fail "-R word $word has no item"
done

# Defaults and names as the program has them.
header=$src/src/base/settings.h
value_of() { sed -n "s/.*$1 = \"\\([^\"]*\\)\".*/\\1/p" "$2"; }
version=$(sed -n 's/^set(callhaven_version "\([^"]*\)")$/\1/p' "$src/CMakeLists.txt")
filter=$(value_of default_capture_filter "$header")
method=$(value_of default_method_filter "$header")
spool=$(value_of default_spool_dir "$header")
for v in version filter method spool; do [ -n "${!v}" ] || fail "no $v found in $header"; done
grep -qE "^\.TH CALLHAVEN 8 \"[0-9-]+\" \"callhaven $version\"" "$page" || fail "the title line does not carry version $version"
has "The default expression is $filter."
has "Default: $method."
has "$spool"
has "/var/run/callhaven.pid"
has "When no words are given and the default does not compile"
has ", udp is used instead."

replacement=$(sed -n "s/.*path_separator_replacement = '\\(.\\)'.*/\\1/p" "$src/src/base/wire_text.h")
[ -n "$replacement" ] || fail "no path_separator_replacement in src/base/wire_text.h"
has "Every \"/\" in the numbers and the Call-ID is replaced by \"$replacement\""
has "YYYYMMDD/HH/YYYYMMDD-HHMMSS-from-to-call-id.pcap"

# Exit statuses 0 to 3 each have an item, and no other status does.
statuses=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /{/^\.TP/{n;s/^\.B //p}}' "$page" | tr '\n' ' ')
[ "$statuses" = "0 1 2 3 " ] || fail "exit status items are '$statuses', not '0 1 2 3 '"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS "FILTER EXPRESSION" "CALL FILES" \
    "CLOSING CALLS" SIGNALS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    grep -qx "\.SH $section" "$page" || fail "no section $section"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "manual page: ok"
