#!/usr/bin/env bash
# demo: the sequence report (-L) of flowprint, flowrate and flowrec, and JSON lines (-j)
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

faults=gap:10,dup:7,swap:13
echo "--- flowprint -a -L: pktsynth builds 30 version 5 datagrams at 127.0.0.1 with -X $faults and 30 at 127.0.0.2 without"
start_tool flowprint flowprint "Listening on" -a -L -s 4194304
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 30 -b 30 -S 127.0.0.1 -X "$faults" | grep '^Faults'
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 30 -b 30 -S 127.0.0.2 >/dev/null
await "$work/flowprint.out" "^Received" 61
stop "$pid"
grep "^sequence" "$work/flowprint.out"

echo "--- flowrec -L: the same faults in version 9 packets; the report follows the summary lines"
printf '%s\n' "Template 256" "    data 1[4],2[4],8[4],12[4]" >"$work/templates"
mkdir -p "$work/rec"
start_tool flowrec flowrec "Listening on" -c 31 -d "$work/rec" -L -s 4194304
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 9 -t "$work/templates" -f 30 -b 30 -S 127.0.0.1 \
  -X "$faults" >/dev/null
status=0
wait "$pid" || status=$?
sed "s|$work/||" "$work/flowrec.err"
echo "(ended with status $status)"

echo "--- flowprint -j: a version 7 datagram as a JSON line (the first 400 characters)"
start_tool flowprint flowprint '{"listening"' -j
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 7 -f 1 >/dev/null
await "$work/flowprint.out" '"version":7' 1
stop "$pid"
head -n 1 "$work/flowprint.out"
grep '"version":7' "$work/flowprint.out" | cut -c 1-400

echo "--- flowrate -j -L: 30 version 8 AS datagrams in bursts of 10 a second apart"
start_tool flowrate flowrate '"started"' -c 30 -j -L
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 8 -a AS -f 30 -b 10 -i 1000 >/dev/null
for i in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && echo "(flowrate is still counting; ending it)" && kill -TERM "$pid"
status=0
wait "$pid" || status=$?
cat "$work/flowrate.out"
echo "(ended with status $status)"
