# Sourced by the tests that run the recorder on lo of a network namespace of
# their own, with the spool on a 4 MiB tmpfs of a mount namespace of their
# own. spool_namespace_up SPOOL: the tmpfs and lo (exit 77 when either
# cannot be had); put_earlier_calls SPOOL COUNT: COUNT closed call files of
# 256 KiB from an earlier run (two days ago, a minute apart, UTC names),
# their paths printed oldest first.

spool_namespace_up() {
    mkdir -p "$1"
    mount -t tmpfs -o size=4194304,mode=0755 tmpfs "$1" || { echo "SKIPPED: no tmpfs"; exit 77; }
    ip link set lo up || { echo "SKIPPED: no lo in the new network namespace"; exit 77; }
}

put_earlier_calls() {
    local base i t dir f
    base=$(( ($(date +%s) - 172800) / 3600 * 3600 ))
    for i in $(seq 0 $(($2 - 1))); do
        t=$((base + i * 60))
        dir=$1/$(date -u -d "@$t" +%Y%m%d/%H)
        mkdir -p "$dir"
        f=$dir/$(date -u -d "@$t" +%Y%m%d-%H%M%S)-1001-2002-old$i.pcap
        head -c 262144 /dev/zero >"$f"
        touch -d "@$((t + 30))" "$f"
        echo "$f"
    done
}
