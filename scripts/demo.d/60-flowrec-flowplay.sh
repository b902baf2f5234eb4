#!/usr/bin/env bash
# demo: flowrec records datagrams into a datafile and flowplay replays it into a second recorder
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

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
start_tool flowrec live "Listening on" -c 3 -d "$work/live"
echo "  sent by pktsynth -v 5 -f 3"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 3 -b 3 -i 100 >/dev/null
finish_recorder "$pid" live
[ -f "$work/live/127.0.0.1" ] || { echo "  nothing was recorded" >&2; exit 1; }
echo "  datafile: $(stat -c %s "$work/live/127.0.0.1") bytes (fixed records of 1464 bytes)"
od -A d -t x1 -N 48 "$work/live/127.0.0.1" | sed 's/^/  /'

echo "--- replaying it with flowplay into a second recorder"
start_tool flowrec replay "Listening on" -c 3 -d "$work/replay"
"$bin/flowplay" -d 127.0.0.1 -p "$port" -f "$work/live/127.0.0.1" -b 2 -i 500 | sed 's/^/  /'
finish_recorder "$pid" replay
if cmp -s "$work/live/127.0.0.1" "$work/replay/127.0.0.1"; then
  echo "  the replayed datafile is identical to the recorded one"
else
  echo "  the replayed datafile differs from the recorded one"
fi
