#!/usr/bin/env bash
# demo: pktsynth sends paced bursts of versions 1, 5, 7 and 8 to flowprint
set -euo pipefail
bin=${TALLYX_BIN:?TALLYX_BIN names the folder of the built programs}
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# flowprint -a acknowledges every datagram; it takes a port number, so try a few until one binds.
for try in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  "$bin/flowprint" -p "$port" -a >"$work/acks" 2>&1 &
  pid=$!
  for i in $(seq 50); do
    grep -q "Listening on" "$work/acks" && break 2
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  pid=
done
[ -n "$pid" ] || { echo "flowprint did not start" >&2; exit 1; }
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
for i in $(seq 100); do
  [ "$(grep -c '^Received a version' "$work/acks" || true)" -ge "$total" ] && break
  sleep 0.1
done
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=
echo
echo "flowprint acknowledged:"
grep '^Received a version' "$work/acks" | sed 's/ from .*//' | sort | uniq -c
