#!/usr/bin/env bash
# demo: flowrec records datagrams into a datafile and flowplay replays it into a second recorder
set -euo pipefail
bin=${TALLYX_BIN:?TALLYX_BIN names the folder of the built programs}
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts flowrec on a free port: tries random ports until one binds and it says it listens
# (bounded). Sets $port and $pid; its output goes to $work/<tag>.out and .err.
start_recorder() {
  local tag=$1; shift
  local try i
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    "$bin/flowrec" -p "$port" "$@" >"$work/$tag.out" 2>"$work/$tag.err" &
    pid=$!
    for i in $(seq 50); do
      grep -q "Listening on" "$work/$tag.out" && { pids+=("$pid"); return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "flowrec did not start" >&2
  return 1
}

# Waits up to ten seconds for the recorder to finish by itself, then stops it with SIGINT; shows
# what it wrote and how it ended.
finish_recorder() {
  local p=$1 tag=$2 status=0 i
  for i in $(seq 100); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$p" 2>/dev/null || true
  wait "$p" || status=$?
  sed 's/^/  /' "$work/$tag.err"
  echo "  (flowrec ended with status $status)"
}

echo "--- recording three version 5 datagrams from 127.0.0.1 into $work/live"
start_recorder live -c 3 -d "$work/live"
if [ -x "$bin/pktsynth" ]; then
  echo "  sent by pktsynth -v 5 -f 3"
  "$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 3 -b 3 -i 100 >/dev/null 2>&1 || true
else
  # pktsynth is not built in this tree: flowplay sends a small fixed datafile instead, three
  # records of one version 5 datagram (header and one flow record, then zero filler).
  echo "  sent by flowplay from a small fixed datafile (pktsynth is not built here)"
  for n in 1 2 3; do
    printf '\x00\x05\x00\x01\x00\x00\x3a\x98\x65\x00\x00\x00\x00\x00\x00\x00'
    printf '\x00\x00\x00\x0'"$n"'\x00\x00\x00\x00'
    printf '\x0a\x00\x00\x01\x0a\x00\x00\x02\x00\x00\x00\x00\x00\x01\x00\x02'
    printf '\x00\x00\x00\x03\x00\x00\x05\xdc\x00\x00\x00\x00\x00\x00\x3a\x98'
    printf '\x04\xd2\x00\x50\x00\x00\x06\x00\x00\x00\x00\x00\x18\x18\x00\x00'
    head -c 1392 /dev/zero
  done >"$work/seed"
  "$bin/flowplay" -d 127.0.0.1 -p "$port" -f "$work/seed" -b 1 -i 100 | sed 's/^/  /'
fi
finish_recorder "$pid" live
[ -f "$work/live/127.0.0.1" ] || { echo "  nothing was recorded"; exit 0; }
echo "  datafile: $(stat -c %s "$work/live/127.0.0.1") bytes (fixed records of 1464 bytes)"
od -A d -t x1 -N 48 "$work/live/127.0.0.1" | sed 's/^/  /'

echo "--- replaying it with flowplay into a second recorder"
start_recorder replay -c 3 -d "$work/replay"
"$bin/flowplay" -d 127.0.0.1 -p "$port" -f "$work/live/127.0.0.1" -b 2 -i 500 | sed 's/^/  /'
finish_recorder "$pid" replay
if cmp -s "$work/live/127.0.0.1" "$work/replay/127.0.0.1"; then
  echo "  the replayed datafile is identical to the recorded one"
else
  echo "  the replayed datafile differs from the recorded one"
fi
