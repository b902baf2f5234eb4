#!/usr/bin/env bash
# ingestd with real SCTP: messages per second forwarded to a collector that asks as fast as it
# can (1464-byte and 100-byte messages), processor time of the idle daemon, and its resident size
# before and after a run of many messages with a pool of 10000 entries. Hands itself to the test
# VM where the host kernel has no SCTP.
#   bench/reader/sctp-throughput.sh [build-dir] [messages per run]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
count=${2:-1000000}
if [ -z "${TALLYX_RUN_IN_VM:-}" ]; then
  exec tests/vm/run-in-vm --timeout 7200 --memory 2048 -- "$0" "$build" "$count"
fi
bin=$PWD/$build/bin
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 600 s) until the file holds the text.
wait_for() {
  local i
  for ((i = 0; i < 6000; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: gave up waiting for '$2' in $1" >&2
  cat "$1" >&2
  exit 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

run() {
  local size=$1 sctp_port=$((20000 + size))
  "$bin/hubsim" -port 0 -ports "$sctp_port" -quiet -check >"$work/hub.out" 2>&1 &
  local hub=$!
  pids+=("$hub")
  wait_for "$work/hub.out" "listening on"
  local hub_port
  hub_port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\)/\1/p' "$work/hub.out")
  "$bin/ingestd" -forwardingport "$hub_port" -udpsocketbufsize 4194304 -packetpoolsize 10000 \
    -maxpacketsize 1464 -logstats 1 >"$work/daemon.out" 2>&1 &
  local daemon=$!
  pids+=("$daemon")
  wait_for "$work/hub.out" "sent port set"
  wait_for "$work/daemon.out" "wants from HUB"

  local idle0 rss0
  idle0=$(cpu_ticks "$daemon")
  sleep 5
  echo "idle daemon, 5 s after start-up: $(($(cpu_ticks "$daemon") - idle0)) ticks of processor time"
  rss0=$(rss_kib "$daemon")

  "$bin/sctpsend" -port "$sctp_port" -count "$count" -size "$size"
  wait_for "$work/daemon.out" " $count forwarded"
  echo "resident size with -packetpoolsize 10000: $rss0 KiB before, $(rss_kib "$daemon") KiB after $count messages of $size bytes"
  kill -TERM "$hub"
  wait "$hub" || true
  wait "$daemon" || true
  grep '^hubsim: [0-9]* packets' "$work/hub.out" | sed "s/^/$size-byte messages: /"
}

echo "ingestd SCTP throughput ($(nproc) processor(s), $count messages per run)"
run 1464
run 100
