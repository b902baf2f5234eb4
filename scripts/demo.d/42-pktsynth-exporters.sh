#!/usr/bin/env bash
# demo: pktsynth speaks as a network of exporters, each datagram from the next one's address
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

start_tool flowprint acks "Listening on" -a
echo "flowprint -a listens on 127.0.0.1 port $port"

echo
echo "\$ pktsynth -d 127.0.0.1 -p $port -v 5 -f 12 -b 12 -E 4 -S 127.0.0.10"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 12 -b 12 -E 4 -S 127.0.0.10 | grep 'Time elapsed'
await "$work/acks.out" '^Received a version' 12
echo "flowprint acknowledged, per exporter (each with its own flow_sequence from 0):"
grep '^Received a version' "$work/acks.out" | sed 's/^Received a //' | sort -V | uniq -c

echo
echo "\$ pktsynth -d 127.0.0.1 -p $port -v 5 -f 3 -S 192.0.2.1     (an address this host does not have)"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 3 -S 192.0.2.1 2>&1 >/dev/null || true
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
