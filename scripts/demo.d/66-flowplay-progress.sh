#!/usr/bin/env bash
# demo: flowplay's status line on a terminal while it sends, and not a byte of it without one
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

# Waits up to ten seconds for the recorder to finish by itself.
await_end() {
  local p=$1 i
  for i in $(seq 100); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  wait "$p" || true
}

echo "--- recording 40 version 5 datagrams from pktsynth"
start_tool flowrec live "Listening on" -c 40 -d "$work/live"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 40 -b 40 -i 100 >/dev/null
await_end "$pid"

echo "--- replaying them in bursts of 10, 400 ms apart, standard error on a terminal (script(1))"
start_tool flowrec replay "Listening on" -c 40 -d "$work/replay"
script -q -e -c "'$bin/flowplay' -d 127.0.0.1 -p $port -f '$work/live/127.0.0.1' -b 10 -i 400 \
  >'$work/play.out'" /dev/null >"$work/terminal"
await_end "$pid"
echo "  each drawing of the line, as the terminal received it (one per row here):"
tr '\r' '\n' <"$work/terminal" | sed 's/\x1b\[K//g' | grep -v '^$' | sed 's/^/    /'
echo "  the last bytes clear the row: $(tail -c 4 "$work/terminal" | od -A n -c | tr -s ' ')"
sed 's/^/  /' "$work/play.out"

echo "--- the same with standard error in a file: nothing is written there"
"$bin/flowplay" -d 127.0.0.1 -p "$port" -f "$work/live/127.0.0.1" -b 10 -i 100 >/dev/null \
  2>"$work/play.err"
echo "  standard error: $(stat -c %s "$work/play.err") bytes"
