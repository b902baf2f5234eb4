#!/usr/bin/env bash
# demo: pktsynth's status line on a terminal while it sends, and not a byte of it without one
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

start_tool flowprint acks "Listening on" -a

echo "--- 20 version 5 datagrams in bursts of 5, 400 ms apart, standard error on a terminal (script(1))"
script -q -e -c "'$bin/pktsynth' -d 127.0.0.1 -p $port -v 5 -f 20 -b 5 -i 400 >'$work/run.out'" \
  /dev/null >"$work/terminal"
echo "  each drawing of the line, as the terminal received it (one per row here):"
tr '\r' '\n' <"$work/terminal" | sed 's/\x1b\[K//g' | grep -v '^$' | sed 's/^/    /'
echo "  the last bytes clear the row: $(tail -c 4 "$work/terminal" | od -A n -c | tr -s ' ')"
grep 'Time elapsed' "$work/run.out" | sed 's/^/  /'

echo "--- the same with standard error in a file: nothing is written there"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 20 -b 5 -i 400 >/dev/null 2>"$work/run.err"
echo "  standard error: $(stat -c %s "$work/run.err") bytes"
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
