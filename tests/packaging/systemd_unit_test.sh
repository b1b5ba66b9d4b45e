#!/usr/bin/env bash
# The systemd template unit as installed: it runs the recorder in the
# foreground on the instance's interface, counts the status 1 of SIGTERM as a
# clean stop, restarts on failure, and keeps the least privilege; and
# systemd-analyze verify accepts it, with the binary and the manual it names.
set -u
build=${CALLHAVEN_BUILD_DIR:?}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Installed without DESTDIR into a prefix of its own, so the paths in the unit
# are real; the spool directory (component "spool") stays out of it.
prefix=$tmp/usr
if ! out=$(cmake --install "$build" --prefix "$prefix" --component callhaven 2>&1); then
    echo "$out"
    echo "FAIL: cmake --install failed"
    exit 1
fi
unit_dir=$prefix/lib/systemd/system
unit=$unit_dir/callhaven@.service
[ -f "$unit" ] || { echo "FAIL: no $unit"; exit 1; }

# The words of a setting, across all its lines ("Key=" alone clears it).
words_of() { sed -n "s/^$1=//p" "$unit" | tr ' ' '\n' | sed '/^$/d'; }
has_word() { words_of "$1" | grep -qxF -- "$2" || fail "$1= lacks $2 (has: $(words_of "$1" | tr '\n' ' '))"; }
only_words() {
    local have want
    have=$(words_of "$1" | sort | tr '\n' ' ')
    want=$(printf '%s\n' "${@:2}" | sort | tr '\n' ' ')
    [ "$have" = "$want" ] || fail "$1= is '$have', not '$want'"
}

[ "$(grep -c '^ExecStart=' "$unit")" -eq 1 ] || fail "not one ExecStart= line"
grep -qx "ExecStart=$prefix/sbin/callhaven -f -i %i \$CALLHAVEN_OPTIONS" "$unit" ||
    fail "ExecStart is '$(grep '^ExecStart=' "$unit")'"
# The operator's extra options come from /etc/default/callhaven, which may be missing.
only_words EnvironmentFile -/etc/default/callhaven
only_words Type simple
has_word SuccessExitStatus 1
only_words Restart on-failure
only_words NoNewPrivileges yes
only_words CapabilityBoundingSet CAP_NET_RAW CAP_NET_ADMIN
only_words ProtectSystem strict
only_words ReadWritePaths /var/spool/callhaven
only_words ProtectHome yes
only_words PrivateTmp yes
grep -q '^ExecStartPre=+.*mkdir .*/var/spool/callhaven$' "$unit" || fail "nothing creates /var/spool/callhaven"
only_words WantedBy multi-user.target
only_words IPAddressDeny any
# Room for the recorder's own threads, but a bound; open files: large, explicit.
tasks=$(words_of TasksMax)
case "$tasks" in
    '' | *[!0-9]*) fail "TasksMax= is '$tasks', not a number" ;;
    *) [ "$tasks" -ge 4 ] && [ "$tasks" -le 64 ] || fail "TasksMax=$tasks is not between 4 and 64" ;;
esac
files=$(words_of LimitNOFILE)
case "$files" in
    '' | *[!0-9]*) fail "LimitNOFILE= is '$files', not one number" ;;
    *) [ "$files" -ge 65536 ] || fail "LimitNOFILE=$files is below 65536" ;;
esac
grep -q '^# .*MemoryMax=' "$unit" || fail "no comment on MemoryMax="
grep -q '^MemoryMax=' "$unit" && fail "MemoryMax= is the operator's to set"

if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is not installed (package systemd): the unit's settings are fine, but it was not verified"
    exit 77
fi
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }

# verify warns about unknown keys and bad values without failing, so any
# output counts as a failure. MANPATH lets it find the installed manual that
# Documentation= names.
verify_out=$(cd "$tmp" && MANPATH=$prefix/share/man systemd-analyze verify "$unit_dir/callhaven@eth0.service" 2>&1)
status=$?
[ "$status" -eq 0 ] || fail "systemd-analyze verify exited with $status"
[ -z "$verify_out" ] || fail "systemd-analyze verify says:"$'\n'"$verify_out"

# For the log: systemd's own rating of the sandbox, where it can rate offline.
if exposure=$(systemd-analyze security --offline=true "$unit_dir/callhaven@eth0.service" 2>/dev/null | grep 'Overall exposure level'); then
    echo "$exposure"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "systemd unit: ok"
