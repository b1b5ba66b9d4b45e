#!/usr/bin/env bash
# The Debian package: built with CPack from the build directory, it holds the
# binary, the manual, the unit and the spool directory, depends on libpcap,
# and its unpacked binary runs.
set -u
build=${CALLHAVEN_BUILD_DIR:?}
src=${CALLHAVEN_SOURCE_DIR:?}
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! (cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log"
    echo "FAIL: cpack -G DEB failed"
    exit 1
fi
debs=("$tmp"/out/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    ls -l "$tmp/out"
    echo "FAIL: cpack made not one .deb"
    exit 1
fi
deb=${debs[0]}

version=$(sed -n 's/^set(callhaven_version "\([^"]*\)")$/\1/p' "$src/CMakeLists.txt")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = callhaven ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "${version//-/\~}-1" ] || fail "Version is '$(field Version)', program version $version"
[ "$(basename "$deb")" = "callhaven_${version//-/\~}-1_$(dpkg --print-architecture).deb" ] ||
    fail "package file named $(basename "$deb")"
grep -qE '(^|, )libpcap[0-9.]* ' <<<"$(field Depends)" || fail "Depends does not name libpcap: '$(field Depends)'"
grep -qE '^.+ <[^ @]+@[^ ]+>$' <<<"$(field Maintainer)" || fail "Maintainer is '$(field Maintainer)'"
[ -n "$(field Description)" ] || fail "no Description"

# Contents: mode, owner and path of what the package must hold.
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
for entry in \
    "-rwxr-xr-x root/root ./usr/sbin/callhaven" \
    "-rwxr-xr-x root/root ./usr/sbin/callhaven-find" \
    "-rw-r--r-- root/root ./usr/share/man/man1/callhaven-find.1.gz" \
    "-rw-r--r-- root/root ./usr/share/man/man8/callhaven.8.gz" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/callhaven@.service" \
    "-rw-r--r-- root/root ./etc/default/callhaven" \
    "-rwxr-xr-x root/root ./usr/sbin/callhaven-web" \
    "-rw-r--r-- root/root ./usr/share/man/man1/callhaven-web.1.gz" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/callhaven-web.service" \
    "drwxr-x--- root/root ./var/spool/callhaven/"; do
    grep -qxF -- "$entry" <<<"$listing" || fail "dpkg-deb -c lacks '$entry'"
done
files=$(awk '$1 !~ /^d/ {print $3}' <<<"$listing" | sort | tr '\n' ' ')
[ "$files" = "./etc/default/callhaven ./usr/lib/systemd/system/callhaven-web.service ./usr/lib/systemd/system/callhaven@.service ./usr/sbin/callhaven ./usr/sbin/callhaven-find ./usr/sbin/callhaven-web ./usr/share/man/man1/callhaven-find.1.gz ./usr/share/man/man1/callhaven-web.1.gz ./usr/share/man/man8/callhaven.8.gz " ] ||
    fail "the package holds the files: $files"

# Unpacked, the binary runs with the libraries the system has: the usage text
# on standard output and status 1.
root=$tmp/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
"$root/usr/sbin/callhaven" >"$tmp/stdout" 2>"$tmp/stderr" </dev/null
status=$?
[ "$status" -eq 1 ] || fail "the unpacked binary with no arguments exited with $status"
[ "$(head -n 1 "$tmp/stdout")" = "callhaven version $version" ] ||
    fail "the usage text starts with '$(head -n 1 "$tmp/stdout")'"
[ "$(wc -l <"$tmp/stdout")" -eq 22 ] || fail "the usage text has $(wc -l <"$tmp/stdout") lines"
[ ! -s "$tmp/stderr" ] || fail "standard error: $(cat "$tmp/stderr")"
grep -qx "ExecStart=/usr/sbin/callhaven -f -i %i \$CALLHAVEN_OPTIONS" "$root/usr/lib/systemd/system/callhaven@.service" ||
    fail "the packaged unit's ExecStart is '$(grep '^ExecStart=' "$root/usr/lib/systemd/system/callhaven@.service")'"
gzip -dc "$root/usr/share/man/man8/callhaven.8.gz" | cmp -s - "$src/doc/callhaven.8" ||
    fail "the packaged manual is not doc/callhaven.8"

# The options file is a conffile (an upgrade keeps the operator's edits),
# with the spool limit as a commented example.
dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles" 2>/dev/null)" = /etc/default/callhaven ] ||
    fail "conffiles is '$(cat "$tmp/control/conffiles" 2>/dev/null)'"
grep -qx '#CALLHAVEN_OPTIONS="--spool-limit=90%"' "$root/etc/default/callhaven" ||
    fail "/etc/default/callhaven lacks the commented --spool-limit=90% example"
! grep -q '^[^#]' "$root/etc/default/callhaven" || fail "/etc/default/callhaven sets something"

# The maintainer scripts are there, executable and valid sh.
for script in postinst prerm postrm; do
    [ -x "$tmp/control/$script" ] || fail "no executable $script"
    [ -x "$tmp/control/$script" ] && ! sh -n "$tmp/control/$script" && fail "$script is not valid sh"
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "Debian package $(basename "$deb"): ok"
