# Sourced by the live benchmarks: two namespaces joined by a veth pair, the
# sending end and the capturing end, without IPv6 on either side, so that
# nothing but the replayed frames (no router solicitations, no MLD reports)
# crosses the pair and the counts compare exactly; a temporary directory;
# and a clean-up on exit that kills (and resumes, if stopped) every process
# in pids and removes both namespaces and the directory.
#
#   veth_pair_up TAG SHORT DIR   namespaces ${TAG}$$s/${TAG}$$c, interfaces
#                                ${SHORT}s$$/${SHORT}c$$, temporary directory
#                                in DIR
#
# Sets ns_send, ns_cap, if_send, if_cap, cap_ifindex, tmp and pids, and
# defines rx_packets (frames received on the capturing end), wait_sockets,
# wait_rings, stop_and_wait and count_of.

veth_pair_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill -KILL "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do kill -CONT "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  ip netns del "$ns_send" 2> /dev/null || true
  ip netns del "$ns_cap" 2> /dev/null || true
  rm -rf "$tmp"
  exit "$status"
}

veth_pair_up() {
  ns_send=$1$$s
  ns_cap=$1$$c
  if_send=$2s$$
  if_cap=$2c$$
  tmp=$(mktemp -d "$3/callhaven-${1#ch}.XXXXXX")
  pids=()
  trap veth_pair_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  ip netns add "$ns_send"
  ip netns add "$ns_cap"
  for ns in "$ns_send" "$ns_cap"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
  ip link add "$if_send" netns "$ns_send" type veth peer name "$if_cap" netns "$ns_cap"
  ip -n "$ns_send" link set "$if_send" up
  ip -n "$ns_cap" link set "$if_cap" up
  cap_ifindex=$(ip netns exec "$ns_cap" cat "/sys/class/net/$if_cap/ifindex")
}

rx_packets() { ip netns exec "$ns_cap" cat "/sys/class/net/$if_cap/statistics/rx_packets"; }

wait_sockets() {   # COUNT packet sockets bound to the capture interface
  for _ in $(seq 1 100); do
    # shellcheck disable=SC2016
    [ "$(ip netns exec "$ns_cap" awk -v ifx="$cap_ifindex" 'NR > 1 && $5 == ifx' /proc/net/packet | wc -l)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# A socket is bound before its ring is set up: frames that come between are
# never counted as received, and the calls whose INVITE they carried are not
# recorded. The ring is ready once the process has it mapped (a socket:[...]
# mapping in /proc/PID/maps).
wait_rings() {   # PID...: each has its packet ring mapped
  local pid
  for pid in "$@"; do
    for _ in $(seq 1 200); do
      grep -q ' socket:\[' "/proc/$pid/maps" 2> /dev/null && break
      sleep 0.05
    done
    grep -q ' socket:\[' "/proc/$pid/maps" 2> /dev/null || return 1
  done
}

stop_and_wait() {   # PID: SIGTERM, then SIGKILL if it hangs
  kill -TERM "$1" 2> /dev/null || true
  for _ in $(seq 1 200); do
    # gone, or a zombie waiting for us
    if [ ! -r "/proc/$1/stat" ] || [ "$(awk '{sub(/^.*\) /, ""); print $1}' "/proc/$1/stat" 2> /dev/null)" = Z ]; then
      break
    fi
    sleep 0.1
  done
  kill -KILL "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

count_of() {   # FILE WHAT: libpcap's "N packets WHAT" line
  sed -n "s/^\([0-9][0-9]*\) packets $2\$/\1/p" "$1" | tail -1
}
