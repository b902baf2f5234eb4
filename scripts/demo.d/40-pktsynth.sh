#!/usr/bin/env bash
# demo: pktsynth sends paced bursts of versions 1, 5, 7 and 8 to a local receiver
set -euo pipefail
bin=${TALLYX_BIN:?}
work=$(mktemp -d)
receiver_pid=
cleanup() {
  if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; wait "$receiver_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Each run: 3 bursts of 4 datagrams, 300 ms apart.
runs=("-v 1" "-v 5" "-v 7" "-v 8 -a AS" "-v 8 -a FULLFLOW" "-v 8 -a PREPORTPROTOCOL")
per_run=12
total=$((per_run * ${#runs[@]}))

# Waits (at most 10 s) until the file holds the text; fails if the receiver ended first.
wait_for() {
  local text=$1 file=$2 i
  for i in $(seq 100); do
    if grep -q "$text" "$file" 2>/dev/null; then return 0; fi
    if ! kill -0 "$receiver_pid" 2>/dev/null; then return 1; fi
    sleep 0.1
  done
  return 1
}

if [ -x "$bin/flowprint" ]; then
  # flowprint takes a port number: try a few until one is free.
  for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    stdbuf -oL "$bin/flowprint" -p "$port" -a >"$work/received" 2>&1 &
    receiver_pid=$!
    if wait_for "Listening on" "$work/received"; then break; fi
    kill "$receiver_pid" 2>/dev/null || true; wait "$receiver_pid" 2>/dev/null || true
    receiver_pid=
  done
  [ -n "$receiver_pid" ] || { echo "flowprint did not start" >&2; exit 1; }
  echo "flowprint -a listens on 127.0.0.1 port $port"
else
  counter=$bin/../tests/pktsynth_count_receiver
  "$counter" "$total" 30 >"$work/received" 2>&1 &
  receiver_pid=$!
  wait_for "listening on" "$work/received" || { cat "$work/received" >&2; exit 1; }
  port=$(sed -n 's/^listening on 127.0.0.1 port \([0-9]*\)$/\1/p' "$work/received")
  echo "a counting receiver listens on 127.0.0.1 port $port (flowprint is not built yet)"
fi

first=1
for run in "${runs[@]}"; do
  # shellcheck disable=SC2086
  set -- -d 127.0.0.1 -p "$port" $run -f "$per_run" -b 4 -i 300
  echo
  echo "\$ pktsynth $*"
  if [ -n "$first" ]; then
    "$bin/pktsynth" "$@"
    first=
  else
    "$bin/pktsynth" "$@" | grep 'Time elapsed'
  fi
done

echo
if [ -x "$bin/flowprint" ]; then
  for i in $(seq 100); do
    [ "$(grep -c '^Received a version' "$work/received")" -ge "$total" ] && break
    sleep 0.1
  done
  kill "$receiver_pid" 2>/dev/null || true; wait "$receiver_pid" 2>/dev/null || true
  receiver_pid=
  echo "flowprint acknowledged:"
  grep '^Received a version' "$work/received" | sed 's/ from .*//' | sort | uniq -c
else
  wait "$receiver_pid"
  receiver_pid=
  tail -n +2 "$work/received"
fi
