#!/usr/bin/env bash
# cmake --install puts every file where it belongs, under DESTDIR and the
# prefix given (or the one configured), and nowhere else; the unit names the
# binary by its installed path.
set -u
build=${CALLHAVEN_BUILD_DIR:?}
src=${CALLHAVEN_SOURCE_DIR:?}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

configured_prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ -n "$configured_prefix" ] || { echo "FAIL: no CMAKE_INSTALL_PREFIX in $build/CMakeCache.txt"; exit 1; }

# name | extra arguments of cmake --install | prefix expected | spool directory expected
cases=(
    "prefix given|--prefix /opt/callhaven|/opt/callhaven|yes"
    "prefix configured||$configured_prefix|yes"
    "program component only|--prefix /opt/callhaven --component callhaven|/opt/callhaven|no"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name args prefix want_spool <<<"$entry"
    root=$tmp/${name// /_}
    # shellcheck disable=SC2086 # args holds several words
    if ! out=$(DESTDIR=$root cmake --install "$build" $args 2>&1); then
        fail "$name: cmake --install failed:"$'\n'"$out"
        continue
    fi
    p=$root$prefix
    expected=("$p/sbin/callhaven" "$p/share/man/man8/callhaven.8.gz" "$p/lib/systemd/system/callhaven@.service"
              "$p/sbin/callhaven-find" "$p/share/man/man1/callhaven-find.1.gz"
              "$p/sbin/callhaven-web" "$p/share/man/man1/callhaven-web.1.gz"
              "$p/lib/systemd/system/callhaven-web.service")
    # The unit's options file, like the spool directory, lies outside the prefix.
    [ "$want_spool" = yes ] && expected+=("$root/etc/default/callhaven")
    have=$(cd "$root" && find . -type f | sed 's|^\.||' | sort)
    want=$(printf '%s\n' "${expected[@]}" | sed "s|^$root||" | sort)
    [ "$have" = "$want" ] || fail "$name: installed files"$'\n'"$have"$'\n'"instead of"$'\n'"$want"

    [ -x "$p/sbin/callhaven" ] || fail "$name: $p/sbin/callhaven is not executable"
    first=$("$p/sbin/callhaven" </dev/null 2>/dev/null | head -n 1)
    [ "$first" = "callhaven version 0.2-trunk" ] || fail "$name: installed binary prints '$first'"

    [ -x "$p/sbin/callhaven-find" ] || fail "$name: $p/sbin/callhaven-find is not executable"
    if [ -f "$p/share/man/man1/callhaven-find.1.gz" ]; then
        gzip -dc "$p/share/man/man1/callhaven-find.1.gz" | cmp -s - "$src/doc/callhaven-find.1" ||
            fail "$name: the installed finder manual is not doc/callhaven-find.1"
    fi
    if [ -f "$p/share/man/man8/callhaven.8.gz" ]; then
        gzip -dc "$p/share/man/man8/callhaven.8.gz" | cmp -s - "$src/doc/callhaven.8" ||
            fail "$name: the installed manual is not doc/callhaven.8"
    fi

    unit=$p/lib/systemd/system/callhaven@.service
    if [ -f "$unit" ]; then
        grep -qx "ExecStart=$prefix/sbin/callhaven -f -i %i \$CALLHAVEN_OPTIONS" "$unit" ||
            fail "$name: the unit's ExecStart is '$(grep '^ExecStart=' "$unit")'"
        ! grep -q '@[A-Z_]*@' "$unit" || fail "$name: the unit keeps a placeholder"
        [ "$(stat -c %a "$unit")" = 644 ] || fail "$name: the unit has mode $(stat -c %a "$unit")"
    fi

    spool=$root/var/spool/callhaven
    if [ "$want_spool" = yes ]; then
        [ -d "$spool" ] || fail "$name: no $spool"
        [ -d "$spool" ] && [ "$(stat -c %a "$spool")" != 750 ] &&
            fail "$name: the spool directory has mode $(stat -c %a "$spool")"
        [ -z "$(ls -A "$spool" 2>/dev/null)" ] || fail "$name: the spool directory is not empty"
        defaults=$root/etc/default/callhaven
        if [ -f "$defaults" ]; then
            [ "$(stat -c %a "$defaults")" = 644 ] || fail "$name: $defaults has mode $(stat -c %a "$defaults")"
            cmp -s "$defaults" "$src/packaging/default/callhaven" || fail "$name: $defaults is not packaging/default/callhaven"
        fi
    else
        [ ! -e "$spool" ] || fail "$name: the program component installed $spool"
    fi
done

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "cmake --install: ok"
