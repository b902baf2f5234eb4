#!/usr/bin/env bash
# ingestd on real SCTP: messages per second forwarded to a collector that asks as fast as it can
# (1464-byte and 100-byte messages), the processor time of an idle daemon, and its resident size
# before and after a run of many messages with a pool of 10000 entries. Hands itself to the test
# VM where the host kernel has no SCTP; every process runs on the VM's one processor.
#   bench/reader/sctp-throughput.sh [build-dir] [messages per run] [idle seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=${1:-build}
count=${2:-1000000}
idle_seconds=${3:-10}
if [ -z "${TALLYX_RUN_IN_VM:-}" ]; then
  exec tests/vm/run-in-vm --timeout 7200 --memory 2048 -- \
    "$root/bench/reader/sctp-throughput.sh" "$build" "$count" "$idle_seconds"
fi
# shellcheck source=lib/sctp-bench.sh
. "$root/bench/reader/lib/sctp-bench.sh"

idle() {
  start 20000
  # Connected, one port open, nothing arriving; no statistics thread.
  sleep 1
  local before
  before=$(cpu_ticks "$daemon")
  sleep "$idle_seconds"
  echo "idle daemon: $(($(cpu_ticks "$daemon") - before)) ticks (1/$ticks_per_second s) of" \
    "processor time in $idle_seconds s"
  stop
}

run() {
  local size=$1 sctp_port=$((20000 + $1))
  start "$sctp_port" -logstats 1
  until_true 60 "the first report" holds "$work/daemon.out" "wants from HUB"
  local rss_before
  rss_before=$(rss "$daemon")
  local t3 fast discards t3_after fast_after discards_after
  read -r t3 fast discards < <(losses)
  "$bin/sctpsend" -port "$sctp_port" -count "$count" -size "$size" | sed "s/^/$size bytes: /"
  until_true 3600 "every message through" all_through "$count"
  echo "$size bytes: resident size $rss_before before, $(rss "$daemon") after"
  read -r t3_after fast_after discards_after < <(losses)
  echo "$size bytes: SCTP: $((t3_after - t3)) time-out and $((fast_after - fast)) fast" \
    "retransmissions, $((discards_after - discards)) packets discarded"
  echo "$size bytes: ingestd: $(grep 'packets received' "$work/daemon.out" | tail -n 1)"
  stop
  grep '^hubsim: [0-9]* packets' "$work/hub.out" | sed "s/^/$size bytes: /"
}

[ ! -r "$thp" ] || echo "transparent huge pages: $(cat "$thp")"
echo "net.core.rmem_max: $(cat "$rmem_max") bytes (-udpsocketbufsize 4194304)"
echo "ingestd on SCTP: $(nproc) processor(s), $count messages per run," \
  "-packetpoolsize 10000 -maxpacketsize 1464"
idle
run 1464
run 100
