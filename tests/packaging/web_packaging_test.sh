#!/usr/bin/env bash
# callhaven-web as installed: the program beside callhaven, its manual (groff
# finds nothing to warn about, and it names every option of the usage text),
# and its unit, which runs it on the default spool, counts SIGTERM's status 1
# as a clean stop, keeps least privilege, passes systemd-analyze verify, and
# is not enabled by the package.
set -u
build=${CALLHAVEN_BUILD_DIR:?}
src=${CALLHAVEN_SOURCE_DIR:?}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

prefix=$tmp/usr
if ! out=$(cmake --install "$build" --prefix "$prefix" --component callhaven 2>&1); then
    echo "$out"
    echo "FAIL: cmake --install failed"
    exit 1
fi
[ -x "$prefix/sbin/callhaven-web" ] || fail "no $prefix/sbin/callhaven-web"
"$prefix/sbin/callhaven-web" --version | grep -qx "callhaven-web version $(sed -n 's/^set(callhaven_version "\([^"]*\)")$/\1/p' "$src/CMakeLists.txt")" ||
    fail "the installed program prints '$("$prefix/sbin/callhaven-web" --version)'"

page=$src/doc/callhaven-web.1
man_gz=$prefix/share/man/man1/callhaven-web.1.gz
[ -f "$man_gz" ] && gzip -dc "$man_gz" | cmp -s - "$page" || fail "the installed manual is not doc/callhaven-web.1"
if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff -man -ww -z failed"
    [ -z "$warnings" ] || fail "groff -man -ww -z reports:"$'\n'"$warnings"
    text=$(groff -man -Tutf8 -P-cbou -rLL=2000n -rHY=0 "$page" 2>/dev/null | sed 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g')
    # Every option of the usage text has its item in the manual.
    for option in $("$prefix/sbin/callhaven-web" -h | grep -oE '(^| )-(-[a-z-]+|[a-z])' | sort -u); do
        grep -qE "^ +$option( |$|=|,)" <<<"$text" || fail "the manual has no item for $option"
    done
    for status in 0 1 2; do
        grep -qE "^ +$status( |$)" <<<"$text" || fail "the manual does not list exit status $status"
    done
fi

unit=$prefix/lib/systemd/system/callhaven-web.service
[ -f "$unit" ] || { echo "FAIL: no $unit"; exit 1; }
[ "$(stat -c %a "$unit")" = 644 ] || fail "the unit has mode $(stat -c %a "$unit")"
grep -qx "ExecStart=$prefix/sbin/callhaven-web -d /var/spool/callhaven" "$unit" ||
    fail "ExecStart is '$(grep '^ExecStart=' "$unit")'"
for setting in "SuccessExitStatus=1" "Restart=on-failure" "NoNewPrivileges=yes" "CapabilityBoundingSet=" \
    "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"; do
    grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
! grep -q '@[A-Z_]*@' "$unit" || fail "the unit keeps a placeholder"
! grep -rq 'enable' "$src/packaging/debian/" || fail "a maintainer script enables a unit"

if command -v systemd-analyze >/dev/null; then
    verify_out=$(cd "$tmp" && MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1)
    [ $? -eq 0 ] || fail "systemd-analyze verify failed"
    [ -z "$verify_out" ] || fail "systemd-analyze verify says:"$'\n'"$verify_out"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "callhaven-web packaging: ok"
