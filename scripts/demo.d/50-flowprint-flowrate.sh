#!/usr/bin/env bash
# demo: flowprint and flowrate receiving pktsynth's traffic on loopback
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

# Starts a receiving tool on a free port: tries random ports until one binds and the tool shows its
# readiness text (bounded). Sets $port and $pid; the tool writes to $work/<name>.out and .err.
start() {
  local name=$1 ready=$2; shift 2
  local try i
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    "$bin/$name" -p "$port" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    for i in $(seq 50); do
      grep -q "$ready" "$work/$name.out" && { pids+=("$pid"); return 0; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "$name did not start" >&2
  return 1
}

# Waits (bounded) until the file holds at least n lines matching the pattern.
await() {
  local file=$1 pattern=$2 n=$3 i
  for i in $(seq 100); do
    [ "$(grep -c -- "$pattern" "$file" || true)" -ge "$n" ] && return 0
    sleep 0.1
  done
  echo "(gave up waiting for $n lines of '$pattern' in $(basename "$file"))"
}

# Ends a tool with SIGTERM and shows how it ended.
stop() {
  local p=$1 status=0
  kill -TERM "$p"
  wait "$p" || status=$?
  echo "(ended with status $status)"
}

if [ ! -x "$bin/pktsynth" ]; then
  echo "pktsynth is not built in this tree, so nothing feeds the tools here; they only start and stop."
  start flowprint "Listening on"
  cat "$work/flowprint.out"
  stop "$pid"
  cat "$work/flowprint.err"
  "$bin/flowrate" -p "$port" -c -1 2>&1 || echo "(flowrate ended with status $?)"
  exit 0
fi

echo "--- flowprint: pktsynth sends two version 5 datagrams and one version 8 PREPORTPROTOCOL datagram"
start flowprint "Listening on"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 2 -b 2 -i 1000 >/dev/null
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 8 -a PREPORTPROTOCOL -f 1 >/dev/null
await "$work/flowprint.out" "^Flowstat" 3
# the first rows of each table
awk '/^$/ { print; next } /^Flowstat/ { rows = 0 } rows++ < 5' "$work/flowprint.out"
printf '%s\n' "Template 256" "    data 1[4],2[4],8[4],12[4]" >"$work/templates"
if "$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 9 -t "$work/templates" -f 1 >/dev/null 2>&1; then
  echo "--- flowprint: a version 9 packet from pktsynth"
  await "$work/flowprint.out" "^Flowstat" 4
  sed -n '/^Flowstat 4/,$p' "$work/flowprint.out"
fi
stop "$pid"
cat "$work/flowprint.err"

echo "--- flowprint -a: three version 7 datagrams acknowledged"
start flowprint "Listening on" -a
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 7 -f 3 -b 3 >/dev/null
await "$work/flowprint.out" "^Received" 3
grep "^Received" "$work/flowprint.out"
stop "$pid"

echo "--- flowrate: 30 version 8 AS datagrams in bursts of 10 a second apart"
start flowrate "started: " -c 30
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 8 -a AS -f 30 -b 10 -i 1000 >/dev/null
for i in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && echo "(flowrate is still counting; ending it)" && kill -TERM "$pid"
status=0
wait "$pid" || status=$?
cat "$work/flowrate.out"
echo "(ended with status $status)"
