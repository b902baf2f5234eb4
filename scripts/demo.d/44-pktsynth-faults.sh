#!/usr/bin/env bash
# demo: pktsynth injects faults on purpose at fixed positions (-X)
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

start_tool flowprint acks "Listening on" -a
echo "flowprint -a listens on 127.0.0.1 port $port"

echo
echo "\$ pktsynth -d 127.0.0.1 -p $port -v 5 -f 20 -b 20 -X gap:10,dup:7,swap:13"
echo "  (datagrams 10 and 20 never sent, 7 and 14 twice, 13 after 14)"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 20 -b 20 -X gap:10,dup:7,swap:13 |
  grep -e 'Time elapsed' -e 'Faults injected'
await "$work/acks.out" '^Received a version' 20
echo "flowprint acknowledged $(grep -c '^Received a version' "$work/acks.out") datagrams"

echo
echo "\$ pktsynth -d 127.0.0.1 -p $port -v 5 -f 3 -X count:2     (a header count one too high)"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 3 -X count:2 | grep 'Faults injected'
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
echo "flowprint answered: $(sed "s|$bin/||" "$work/acks.err" | head -n 1)"
