#!/usr/bin/env bash
# demo: flowplay -S speaks as many exporters, each from its own source address
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

# Waits up to ten seconds for the recorder to finish by itself, then stops it; shows its lines.
finish_recorder() {
  local p=$1 tag=$2 i
  for i in $(seq 100); do
    kill -0 "$p" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$p" 2>/dev/null || true
  wait "$p" || true
  sed 's/^/  /' "$work/$tag.err"
}

echo "--- six version 5 datagrams recorded from pktsynth, cut into three datafiles of two"
start_tool flowrec one "Listening on" -c 6 -d "$work/one"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 5 -f 6 -b 6 -i 100 >/dev/null
finish_recorder "$pid" one
for part in 0 1 2; do
  dd if="$work/one/127.0.0.1" of="$work/part$part" bs=2928 skip="$part" count=1 status=none
done

echo "--- played by three players at once, from 127.0.0.21, .22 and .23 (-S), one datagram each"
echo "    half a second apart, into a recorder that also writes a capture"
start_tool flowrec net "Listening on" -c 2 -d "$work/net" -w "$work/net.pcap"
players=()
for part in 0 1 2; do
  "$bin/flowplay" -d 127.0.0.1 -p "$port" -f "$work/part$part" -S "127.0.0.2$((part + 1))" -b 1 \
    -i 500 >/dev/null &
  players+=("$!")
done
wait "${players[@]}"
finish_recorder "$pid" net

echo "--- the capture of three exporters replayed at its own timing, the exporters from 127.0.1.1 up"
start_tool flowrec replay "Listening on" -c 2 -d "$work/replay"
"$bin/flowplay" -d 127.0.0.1 -p "$port" -f "$work/net.pcap" -x 1 -S 127.0.1.1 | sed 's/^/  /'
finish_recorder "$pid" replay
# The recorder names the exporters in the order it first heard them: the nth is 127.0.1.n now.
n=0
for exporter in $(sed -n 's|.* recorded in .*/||p' "$work/net.err"); do
  n=$((n + 1))
  if cmp -s "$work/net/$exporter" "$work/replay/127.0.1.$n"; then
    echo "  127.0.1.$n holds what $exporter sent"
  else
    echo "  127.0.1.$n differs from $exporter"
  fi
done

echo "--- -d takes IPv6 too: the capture replayed to ::1, into a recorder listening on IPv4 and IPv6"
start_tool flowrec six "Listening on" -c 6 -d "$work/six"
"$bin/flowplay" -d ::1 -p "$port" -f "$work/net.pcap" -b 6 >/dev/null
finish_recorder "$pid" six

echo "--- -S must then be IPv6 as well:"
echo "\$ flowplay -d ::1 -p $port -f net.pcap -S 127.0.1.1"
"$bin/flowplay" -d ::1 -p "$port" -f "$work/net.pcap" -S 127.0.1.1 2>&1 | sed 's/^/  /' || true
