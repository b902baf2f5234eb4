#!/usr/bin/env bash
# ingestd with many associations on real SCTP: messages per second through the daemon (100-byte
# messages, a collector that asks as fast as it can) and the daemon's processor time per message,
# from one association and from many associations from as many exporter addresses (127.1.0.0
# upward), alternately and repeated, with the medians and their ratios; then what the associations
# cost in memory with all of them open: ingestd's resident size, and the kernel's slab memory for
# both ends together. Hands itself to the test VM where the host kernel has no SCTP; every process
# runs on the VM's one processor.
#   bench/reader/sctp-associations.sh [build-dir] [messages per run] [repeats] [associations]
#                                     (build 200000 3 1000)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${1:-build}
count=${2:-200000}
repeats=${3:-3}
many=${4:-1000}
if [ -z "${TALLYX_RUN_IN_VM:-}" ]; then
  exec tests/vm/run-in-vm --timeout 7200 --memory 2048 -- \
    "$root/bench/reader/sctp-associations.sh" "$build" "$count" "$repeats" "$many"
fi
# shellcheck source=lib/sctp-bench.sh
. "$root/bench/reader/lib/sctp-bench.sh"

first_exporter=127.1.0.0
next_port=21000

# run <associations>: one run on a fresh daemon; appends "<associations> <messages/s> <daemon
# ticks> <discarded>" to $work/runs.
run() {
  local assocs=$1 port=$next_port
  next_port=$((next_port + 1))
  start "$port" -logstats 1
  until_true 60 "the first report" holds "$work/daemon.out" "wants from HUB"
  local before
  before=$(cpu_ticks "$daemon")
  "$bin/sctpsend" -port "$port" -count "$count" -size 100 -assocs "$assocs" \
    -source "$first_exporter" >"$work/send.out"
  until_true 3600 "every message through" all_through "$count"
  local ticks=$(($(cpu_ticks "$daemon") - before)) discarded
  discarded=$(awk '/packets received/ {d = $4} END {print d}' "$work/daemon.out")
  stop
  local rate
  rate=$(sed -n 's/^hubsim: .*(\([0-9]*\) packets\/s)$/\1/p' "$work/hub.out")
  [ -n "$rate" ] || { echo "bench: no rate from hubsim" >&2; cat "$work/hub.out" >&2; exit 1; }
  echo "$assocs $rate $ticks $discarded" >>"$work/runs"
  printf '%5d association(s): %7d messages/s, daemon %5.2f us of processor time per message, %d discarded\n' \
    "$assocs" "$rate" "$(awk -v t="$ticks" -v s="$ticks_per_second" -v n="$count" 'BEGIN {print t * 1e6 / s / n}')" "$discarded"
}

# median <associations> <column>: the median of that column over the runs with so many.
median() {
  awk -v a="$1" -v c="$2" '$1 == a {print $c}' "$work/runs" | sort -n |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0) ? a / b : 0}'; }

slab_kib() { awk '/^Slab:/ {print $2}' /proc/meminfo; }
# Associations in this network namespace, each end counted.
associations() { echo $(($(wc -l </proc/net/sctp/assocs) - 1)); }
associations_reach() { [ "$(associations)" -ge "$1" ]; }

memory() {
  local port=$next_port
  start "$port"
  local rss_before slab_before
  rss_before=$(rss_kib "$daemon")
  slab_before=$(slab_kib)
  # Paced, so that every association stays open for about half a minute.
  "$bin/sctpsend" -port "$port" -count "$many" -size 100 -assocs "$many" -source "$first_exporter" \
    -rate $(((many + 29) / 30)) >"$work/send.out" &
  local sender=$!
  pids+=("$sender")
  until_true 600 "$many associations at each end" associations_reach $((2 * many))
  local rss_with slab_with
  rss_with=$(rss_kib "$daemon")
  slab_with=$(slab_kib)
  wait "$sender"
  stop
  echo "memory with $many associations open: ingestd resident size $rss_before KiB before," \
    "$rss_with KiB with them ($(((rss_with - rss_before) * 1024 / many)) bytes per association)"
  echo "memory with $many associations open: kernel slab +$((slab_with - slab_before)) KiB for" \
    "both ends ($(((slab_with - slab_before) * 1024 / many)) bytes per association, the" \
    "exporters' $many sockets included)"
}

[ ! -r "$thp" ] || echo "transparent huge pages: $(cat "$thp")"
echo "net.core.rmem_max: $(cat "$rmem_max") bytes (-udpsocketbufsize 4194304)"
echo "ingestd with many associations: $(nproc) processor(s), $count messages of 100 bytes per run," \
  "1 and $many associations (from $first_exporter upward), $repeats repeats," \
  "-packetpoolsize 10000 -maxpacketsize 1464"
: >"$work/runs"
for ((r = 0; r < repeats; r++)); do
  run 1
  run "$many"
done
one_rate=$(median 1 2)
many_rate=$(median "$many" 2)
one_ticks=$(median 1 3)
many_ticks=$(median "$many" 3)
echo "median messages/s: $one_rate with 1 association, $many_rate with $many:" \
  "ratio $(ratio "$many_rate" "$one_rate")"
echo "median daemon processor time per message: $one_ticks and $many_ticks ticks per run:" \
  "ratio $(ratio "$many_ticks" "$one_ticks") ($many against 1)"
memory
