# Sourced by the SCTP benchmarks of ingestd, inside the test VM (or on a host with SCTP): the built
# programs in $bin, a scratch folder $work removed at the end with every process in $pids, waits,
# the kernel's and a process's figures, and hubsim with ingestd connected to it. The caller sets
# $root and $build first.
bin=$root/$build/bin
for p in ingestd hubsim sctpsend; do
  [ -x "$bin/$p" ] || { echo "bench: no $bin/$p; build first" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# until_true <seconds> <what> <command...>: polls the command until it succeeds, at most that long.
until_true() {
  local limit=$1 what=$2 i
  shift 2
  for ((i = 0; i < limit * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  echo "bench: gave up waiting for $what" >&2
  tail -n 20 "$work"/*.out >&2
  exit 1
}
holds() { grep -q -- "$2" "$1" 2>/dev/null; }
# The kernel lists its SCTP endpoints with their states (10: listening) and local ports.
listening() {
  awk -v port="$1" '$4 == 10 && $6 == port {found = 1} END {exit !found}' /proc/net/sctp/eps
}

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Resident size in KiB: all of it, and the parts backed by anonymous memory and by files.
rss() {
  awk '/^VmRSS/ {t = $2} /^RssAnon/ {a = $2} /^RssFile/ {f = $2}
       END {printf "%d KiB (anonymous %d, files %d", t, a, f}' "/proc/$1/status"
  awk '/^AnonHugePages/ {printf ", in huge pages %d", $2}' "/proc/$1/smaps_rollup"
  printf ')'
}
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# The kernel's SCTP counters that show a path losing packets: time-out and fast retransmissions,
# and packets it discarded.
losses() {
  awk '$1 == "SctpT3Retransmits" {t = $2} $1 == "SctpFastRetransmits" {f = $2}
       $1 == "SctpInPktDiscards" {d = $2} END {print t + 0, f + 0, d + 0}' /proc/net/sctp/snmp
}

# start <sctp port> [ingestd options...]: hubsim with that port set, and ingestd connected to it;
# sets $hub and $daemon, their output in $work/hub.out and $work/daemon.out.
start() {
  local sctp_port=$1
  shift
  "$bin/hubsim" -port 0 -ports "$sctp_port" -quiet -check >"$work/hub.out" 2>&1 &
  hub=$!
  pids+=("$hub")
  until_true 60 "hubsim to listen" holds "$work/hub.out" "listening on"
  local hub_port
  hub_port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\)/\1/p' "$work/hub.out")
  "$bin/ingestd" -forwardingport "$hub_port" -udpsocketbufsize 4194304 -packetpoolsize 10000 \
    -maxpacketsize 1464 "$@" >"$work/daemon.out" 2>&1 &
  daemon=$!
  pids+=("$daemon")
  until_true 60 "the port set" holds "$work/hub.out" "sent port set"
  until_true 60 "ingestd to open port $sctp_port" listening "$sctp_port"
}

stop() {
  kill -TERM "$hub"
  wait "$hub" || true
  wait "$daemon" || true
}

# all_through <messages>: the last statistics report shows every message received or dropped and
# nothing queued.
all_through() {
  awk -v n="$1" '
    /packets received/ { r = $1; d = $4; f = $6 }
    /queued packets waiting/ { q = $1 }
    END { exit !(r + d >= n && f == r && q == 0) }' "$work/daemon.out"
}

# The daemon never asks for huge pages; left on "always", the kernel's background collapsing of its
# pool into huge pages would add up to 2 MiB of resident size that the daemon never allocated.
thp=/sys/kernel/mm/transparent_hugepage/enabled
if [ "${TALLYX_RUN_IN_VM:-}" = vm ] && [ -w "$thp" ]; then
  echo madvise >"$thp"
fi
# The kernel caps a socket's receive buffer at net.core.rmem_max; below the daemon's
# -udpsocketbufsize, a burst of small messages overflows it and the exporter waits out
# retransmission time-outs. Raised in the VM, as an operator would on a collector host.
rmem_max=/proc/sys/net/core/rmem_max
if [ "${TALLYX_RUN_IN_VM:-}" = vm ] && [ -w "$rmem_max" ] && [ "$(cat "$rmem_max")" -lt 4194304 ]; then
  echo 4194304 >"$rmem_max"
fi
