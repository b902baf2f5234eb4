#!/usr/bin/env bash
# demo: pktsynth sends paced bursts of versions 1, 5, 7 and 8 to flowprint
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

# flowprint -a acknowledges every datagram.
start_tool flowprint acks "Listening on" -a
echo "flowprint -a listens on 127.0.0.1 port $port"

# Every run: 12 datagrams in bursts of 4, 300 ms apart.
runs=("-v 1" "-v 5" "-v 7" "-v 8 -a AS" "-v 8 -a fullflow" "-v 8 -a PrePortProtocol")
first=1
for run in "${runs[@]}"; do
  # shellcheck disable=SC2086
  set -- -d 127.0.0.1 -p "$port" $run -f 12 -b 4 -i 300
  echo
  echo "\$ pktsynth $*"
  if [ -n "$first" ]; then "$bin/pktsynth" "$@"; first=; else "$bin/pktsynth" "$@" | grep 'Time elapsed'; fi
done

total=$((12 * ${#runs[@]}))
await "$work/acks.out" '^Received a version' "$total"
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
echo
echo "flowprint acknowledged:"
grep '^Received a version' "$work/acks.out" | sed 's/ from .*//' | sort | uniq -c
