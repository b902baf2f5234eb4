#!/usr/bin/env bash
# demo: ingestd between the test collector hubsim and the SCTP test exporter sctpsend; exporters
# over IPv4 and IPv6, several exporters from consecutive addresses, and the counters as metrics
set -euo pipefail
cd "$(dirname "$0")/../.."
# On this host where its kernel has SCTP, in the test VM where it has not.
[ -n "${TALLYX_RUN_IN_VM:-}" ] || exec tests/vm/run-in-vm --timeout 180 -- bash "$0"
# shellcheck source=lib/scene.sh
. scripts/demo.d/lib/scene.sh

wait_for() {  # file text: at most 60 s
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: no '$2' in $1" >&2
  cat "$1" >&2
  exit 1
}

echo "\$ hubsim -port 0 -ports 2055 -count 11 -hex &"
"$bin/hubsim" -port 0 -ports 2055 -count 11 -hex >"$work/hub.out" 2>&1 &
pids+=($!)
wait_for "$work/hub.out" "listening on"
port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\)/\1/p' "$work/hub.out")
echo "\$ ingestd -forwardingport $port -udpsocketbufsize 262144 -packetpoolsize 1000 -maxpacketsize 1464 -logstats 1 -metricsfile ingestd.prom &"
"$bin/ingestd" -forwardingport "$port" -udpsocketbufsize 262144 -packetpoolsize 1000 \
  -maxpacketsize 1464 -logstats 1 -metricsfile "$work/ingestd.prom" >"$work/ingestd.out" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_for "$work/hub.out" "sent port set"
# Until ingestd listens on the port (the kernel lists its SCTP endpoints, state 10: listening).
for ((i = 0; i < 600; i++)); do
  awk '$4 == 10 && $6 == 2055 {found = 1} END {exit !found}' /proc/net/sctp/eps 2>/dev/null && break
  sleep 0.1
done
echo "\$ sctpsend -port 2055 -count 6 -size 8,20 -streams 0,3,7 -assocs 2"
"$bin/sctpsend" -port 2055 -count 6 -size 8,20 -streams 0,3,7 -assocs 2
echo "\$ sctpsend -port 2055 -host ::1 -count 2 -size 12"
"$bin/sctpsend" -port 2055 -host ::1 -count 2 -size 12
echo "\$ sctpsend -port 2055 -count 3 -size 4 -assocs 3 -source 127.0.0.11"
"$bin/sctpsend" -port 2055 -count 3 -size 4 -assocs 3 -source 127.0.0.11
wait_for "$work/hub.out" "hubsim: 11 packets"
wait "$daemon"
echo "--- hubsim:"
cat "$work/hub.out"
echo "--- ingestd (ends with status 0 when the collector closes the link):"
cat "$work/ingestd.out"
echo "--- ingestd.prom, the metrics it left when the link ended (samples only; each has its HELP and TYPE):"
grep -v '^#' "$work/ingestd.prom"
