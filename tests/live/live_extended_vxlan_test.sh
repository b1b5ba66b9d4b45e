#!/usr/bin/env bash
# --extended on a live interface: the two peers talk through a VXLAN tunnel
# (UDP 4789) over the veth pair, and the recorder captures the veth end, where
# only the tunnel's outer frames pass. 10 calls (4 at once) must be recorded
# whole, SIP and media, each frame as the reference capture on the same veth
# end saw it, outer headers and all.
. "$(dirname "$0")/lib.sh"
live_begin
live_make_media 50 20

vx_if=chvx$$
outer_uac=$uac_ip
outer_uas=$uas_ip
ip -n "$uac_ns" link add "$vx_if" type vxlan id 42 local "$outer_uac" remote "$outer_uas" \
    dstport 4789 dev "$uac_if" 2>"$work/vxlan.err" ||
    live_skip "no VXLAN device: $(head -n 1 "$work/vxlan.err")"
ip -n "$uas_ns" link add "$vx_if" type vxlan id 42 local "$outer_uas" remote "$outer_uac" \
    dstport 4789 dev "$uas_if" 2>"$work/vxlan.err" ||
    live_skip "no VXLAN device: $(head -n 1 "$work/vxlan.err")"
# the peers' addresses now lie inside the tunnel
uac_ip=10.99.0.1
uas_ip=10.99.0.2
ip -n "$uac_ns" addr add "$uac_ip/24" dev "$vx_if" &&
    ip -n "$uas_ns" addr add "$uas_ip/24" dev "$vx_if" &&
    ip -n "$uac_ns" link set "$vx_if" up &&
    ip -n "$uas_ns" link set "$vx_if" up ||
    live_fail "cannot set up the VXLAN tunnel"

live_start_reference "$uas_if"
live_start_recorder -f --extended -v 3 -i "$uas_if" -d "$spool"
live_run_calls 10 4 8
live_settle
live_signal_and_wait TERM "$rec_pid" 5
rec_status=$live_status
live_stop_reference
[ "$rec_status" = 1 ] || live_fail "recorder ended with status $rec_status after SIGTERM, not 1"
live_expect_line "$work/recorder.out" \
    "Using pcap filter: 'ip or ip6 or ether proto 0x8864 or ether proto 0x8847 or vlan'"
live_check_calls "$spool" --calls 10 --whole-calls --linktype 1
echo "PASS: 10 calls through a VXLAN tunnel recorded live with --extended"
