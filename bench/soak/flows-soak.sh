#!/usr/bin/env bash
# pktsynth into flowrec and into flowrate for a stated time at a fixed rate, with -e small enough
# that the record values start their cycle again many times: nothing may be lost at that rate,
# resident memory, descriptors and threads of all four programs stay flat after the warm-up, and
# the sequence and record values that flowrec recorded run on unbroken across every wrap.
#   bench/soak/flows-soak.sh [--minutes 30] [--build build] [--sample-seconds 5]
#                            [--warmup-seconds S] [--rate 500] [--cycle 1000]
# --rate: version 5 datagrams per second (30 records each), sent in bursts of a hundredth of it
# every 10 ms; --cycle: pktsynth's -e. Prints the samples and a verdict; status 1 when it fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
soak_usage() {
  echo "usage: flows-soak.sh [--minutes N] [--build DIR] [--sample-seconds S]" \
    "[--warmup-seconds S] [--rate DATAGRAMS/S] [--cycle RECORDS]" >&2
  exit 2
}
. "$root/bench/soak/lib.sh"
soak_options "$@"
rate=500
cycle=1000
set -- "${rest[@]+"${rest[@]}"}"
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) rate=$2 ;;
    --cycle) cycle=$2 ;;
    *) soak_usage ;;
  esac
  shift 2
done
[[ $rate =~ ^[1-9][0-9]*00$ ]] || { echo "soak: --rate must be a multiple of 100" >&2; exit 2; }
[[ $cycle =~ ^[1-9][0-9]*$ ]] || soak_usage
count=$((rate * seconds))
burst=$((rate / 100))
for p in pktsynth flowrec flowrate; do
  [ -x "$bin/$p" ] || soak_die "no $bin/$p; build first"
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

udp_drops() { awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $6 }' /proc/net/snmp; }

# The receivers first, each on a port of its own, with the largest buffer the kernel grants.
rec_port=$(free_udp_port)
"$bin/flowrec" -p "$rec_port" -c "$count" -d "$work/rec" -s 4194304 >"$work/flowrec.out" \
  2>"$work/flowrec.err" &
flowrec=$!
pids+=("$flowrec")
until_true 30 "flowrec to listen" holds "$work/flowrec.out" "Listening on"
rate_port=$(free_udp_port)
while [ "$rate_port" = "$rec_port" ]; do rate_port=$(free_udp_port); done
"$bin/flowrate" -p "$rate_port" -c "$count" -s 4194304 >"$work/flowrate.out" \
  2>"$work/flowrate.err" &
flowrate=$!
pids+=("$flowrate")
until_true 30 "flowrate to listen" udp_bound "$rate_port"

drops_before=$(udp_drops)
echo "pktsynth -v 5 -e $cycle: $rate datagrams/s ($((rate * 30)) records/s) for $seconds s into" \
  "flowrec and into flowrate, $count datagrams each; the value cycle starts again every" \
  "$cycle records"
soak_clock_start
# -o: a burst late on a busy machine goes on late instead of ending the run.
send() {
  "$bin/pktsynth" -d 127.0.0.1 -p "$1" -v 5 -f "$count" -b "$burst" -i 10 -e "$cycle" -o \
    -s 4194304 >"$work/pktsynth-$2.out" 2>&1
}
send "$rec_port" rec &
to_rec=$!
send "$rate_port" rate &
to_rate=$!
pids+=("$to_rec" "$to_rate")

samples=$work/samples
echo "t series rss_kib fds threads" >"$samples"
cat "$samples"
deadline=$((seconds + 120))
while :; do
  soak_now
  for s in "pktsynth-rec $to_rec" "pktsynth-rate $to_rate" "flowrec $flowrec" \
           "flowrate $flowrate"; do
    read -r name pid <<<"$s"
    proc_sample "$pid" || continue
    echo "$now $name $proc" | tee -a "$samples"
  done
  # Done when the receivers have ended (each ends by itself at its count).
  if ! kill -0 "$flowrec" 2>/dev/null && ! kill -0 "$flowrate" 2>/dev/null; then
    break
  fi
  if soak_reached "$deadline"; then
    echo "soak: the receivers have not got every datagram $deadline s after the start" >&2
    kill -INT "$flowrec" "$flowrate" 2>/dev/null || true
    break
  fi
  sleep "$sample_seconds"
done
status=0
wait "$to_rec" || { echo "soak: pktsynth to flowrec failed" >&2; status=1; }
wait "$to_rate" || { echo "soak: pktsynth to flowrate failed" >&2; status=1; }
wait "$flowrec" || { echo "soak: flowrec did not finish recording" >&2; status=1; }
wait "$flowrate" || { echo "soak: flowrate did not count every datagram" >&2; status=1; }
pids=()
echo "UDP receive buffer drops on this machine during the run: $(($(udp_drops) - drops_before))"
echo "== pktsynth"; tail -n 2 "$work/pktsynth-rec.out"
echo "== flowrec"; cat "$work/flowrec.err"
echo "== flowrate"; grep -v '^$' "$work/flowrate.out" || true
echo "== memory, descriptors, threads"
"$check" flat "$samples" "$warmup_seconds" || status=1
echo "== sequence and record values in flowrec's datafile"
datafile=$work/rec/127.0.0.1
if [ -f "$datafile" ]; then
  "$check" sequence "$datafile" "$cycle" || status=1
  recorded=$(($(stat -c %s "$datafile") / 1464))
  echo "$recorded of $count datagrams recorded"
  [ "$recorded" -eq "$count" ] || status=1
else
  echo "no datafile"; status=1
fi
if [ "$status" -eq 0 ]; then
  echo "flows soak: PASS"
else
  echo "flows soak: FAIL"
fi
exit "$status"
