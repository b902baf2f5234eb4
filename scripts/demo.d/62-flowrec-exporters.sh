#!/usr/bin/env bash
# demo: flowrec records a thousand exporters under a low descriptor limit, and an IPv6 exporter
# beside them on the same port
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

# Waits up to twenty seconds for the recorder to finish by itself, then stops it with SIGINT.
finish_recorder() {
  local p=$1 status=0 i
  for i in $(seq 200); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$p" 2>/dev/null || true
  wait "$p" || status=$?
  echo "  (flowrec ended with status $status)"
}

echo "--- a thousand exporters, 127.0.1.0 to 127.0.4.231, three datagrams each, under ulimit -n 64"
(
  ulimit -n 64
  start_tool flowrec many "Listening on" -c 3 -s 4194304 -d "$work/many"
  echo "\$ pktsynth -d 127.0.0.1 -p $port -v 5 -f 3000 -b 100 -i 20 -o -E 1000 -S 127.0.1.0"
  "$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 3000 -b 100 -i 20 -o -E 1000 -S 127.0.1.0 \
    | grep 'Time elapsed' | sed 's/^/  /'
  finish_recorder "$pid"
)
echo "  datafiles: $(find "$work/many" -type f | wc -l), each of $(stat -c %s "$work/many/127.0.4.231") bytes (three records of 1464)"
echo "  summary lines: $(grep -c 'flows has been recorded' "$work/many.err"), the last:"
grep 'flows has been recorded' "$work/many.err" | tail -1 | sed 's/^/  /'

echo "--- an IPv6 and an IPv4 exporter on the same port, two datagrams each"
start_tool flowrec both "Listening on" -c 2 -d "$work/both"
# The IPv6 exporter speaks before and after the IPv4 one, so that the recorder, which ends once
# every exporter it has heard has given its two, hears both.
if "$bin/pktsynth" -d ::1 -p "$port" -v 5 -f 1 >/dev/null 2>&1; then
  "$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 2 >/dev/null
  "$bin/pktsynth" -d ::1 -p "$port" -v 5 -f 1 >/dev/null
  finish_recorder "$pid"
  sed 's/^/  /' "$work/both.err"
else
  echo "  (this host has no IPv6 on its loopback; the recorder takes IPv4 alone)"
fi
