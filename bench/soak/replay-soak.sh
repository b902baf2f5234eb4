#!/usr/bin/env bash
# flowplay replaying a capture at the capture's own timing (-x) again and again for a stated
# time: in every replay the timing error must not grow from the first part of the run to the
# last, no datagram may be missing, and flowplay's resident memory, descriptors and threads stay
# flat after the warm-up (it streams the capture).
#   bench/soak/replay-soak.sh [--minutes 30] [--build build] [--sample-seconds 5]
#                             [--warmup-seconds S] [--replays 3] [--factor 1] [--rate 200]
#                             [--growth-ms 20]
# The capture (made by soak_check: version 5 datagrams in groups of one to three at one instant,
# uneven gaps, a pause of half a second now and then) lasts minutes / replays at -x factor;
# --rate is its mean datagrams per second; --growth-ms bounds how much later the median datagram
# of the last tenth of a replay may come than that of the first tenth.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
soak_usage() {
  echo "usage: replay-soak.sh [--minutes N] [--build DIR] [--sample-seconds S]" \
    "[--warmup-seconds S] [--replays N] [--factor X] [--rate DATAGRAMS/S] [--growth-ms MS]" >&2
  exit 2
}
. "$root/bench/soak/lib.sh"
soak_options "$@"
replays=3
factor=1
rate=200
growth_ms=20
set -- "${rest[@]+"${rest[@]}"}"
while [ $# -gt 0 ]; do
  case "$1" in
    --replays) replays=$2 ;;
    --factor) factor=$2 ;;
    --rate) rate=$2 ;;
    --growth-ms) growth_ms=$2 ;;
    *) soak_usage ;;
  esac
  shift 2
done
[[ $replays =~ ^[1-9][0-9]*$ ]] || soak_usage
[ -x "$bin/flowplay" ] || soak_die "no $bin/flowplay; build first"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

capture_seconds=$(awk -v s="$seconds" -v r="$replays" -v x="$factor" 'BEGIN { printf "%d", s * x / r }')
echo "flowplay -x $factor: $replays replays of a capture of $capture_seconds s at about $rate" \
  "datagrams/s"
"$check" capture "$work/soak.pcap" "$capture_seconds" "$rate"

samples=$work/samples
echo "t series rss_kib fds threads" >"$samples"
soak_clock_start
status=0
for ((r = 1; r <= replays; r++)); do
  echo "== replay $r of $replays"
  "$check" replay "$work/soak.pcap" "$factor" 10 "$growth_ms" >"$work/receiver.out" 2>&1 &
  receiver=$!
  pids=("$receiver")
  until_true 60 "the receiver" holds "$work/receiver.out" "listening on"
  port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\)/\1/p' "$work/receiver.out")
  "$bin/flowplay" -f "$work/soak.pcap" -d 127.0.0.1 -p "$port" -x "$factor" -s 4194304 \
    >"$work/flowplay.out" 2>&1 &
  player=$!
  pids+=("$player")
  [ "$r" -gt 1 ] || echo "t series rss_kib fds threads"
  while kill -0 "$player" 2>/dev/null; do
    soak_now
    ! proc_sample "$player" || echo "$now flowplay.$r $proc" | tee -a "$samples"
    sleep "$sample_seconds"
  done
  wait "$player" || { echo "soak: flowplay failed"; status=1; }
  tail -n 2 "$work/flowplay.out"
  wait "$receiver" || status=1
  pids=()
  grep -v 'listening on' "$work/receiver.out"
done
echo "== memory, descriptors, threads"
"$check" flat "$samples" "$warmup_seconds" || status=1
if [ "$status" -eq 0 ]; then
  echo "replay soak: PASS"
else
  echo "replay soak: FAIL"
fi
exit "$status"
