#!/usr/bin/env bash
# demo: flowprint and flowrate receiving pktsynth's traffic on loopback
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

# Ends a tool with SIGTERM and shows how it ended.
stop() {
  local p=$1 status=0
  kill -TERM "$p"
  wait "$p" || status=$?
  echo "(ended with status $status)"
}

echo "--- flowprint: pktsynth sends two version 5 datagrams and one version 8 PREPORTPROTOCOL datagram"
start_tool flowprint flowprint "Listening on"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 2 -b 2 -i 1000 >/dev/null
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 8 -a PREPORTPROTOCOL -f 1 >/dev/null
await "$work/flowprint.out" "^Flowstat" 3
# the first rows of each table
awk '/^$/ { print; next } /^Flowstat/ { rows = 0 } rows++ < 5' "$work/flowprint.out"
printf '%s\n' "Template 256" "    data 1[4],2[4],8[4],12[4]" >"$work/templates"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 9 -t "$work/templates" -f 1 >/dev/null
echo "--- flowprint: a version 9 packet from pktsynth"
await "$work/flowprint.out" "^Flowstat" 4
sed -n '/^Flowstat 4/,$p' "$work/flowprint.out"
stop "$pid"
cat "$work/flowprint.err"

echo "--- flowprint -a: three version 7 datagrams acknowledged"
start_tool flowprint flowprint "Listening on" -a
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 7 -f 3 -b 3 >/dev/null
await "$work/flowprint.out" "^Received" 3
grep "^Received" "$work/flowprint.out"
stop "$pid"

echo "--- flowrate: 30 version 8 AS datagrams in bursts of 10 a second apart"
start_tool flowrate flowrate "started: " -c 30
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 8 -a AS -f 30 -b 10 -i 1000 >/dev/null
for i in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && echo "(flowrate is still counting; ending it)" && kill -TERM "$pid"
status=0
wait "$pid" || status=$?
cat "$work/flowrate.out"
echo "(ended with status $status)"
