#!/usr/bin/env bash
# demo: pktsynth sends version 9 packets built from template files to flowprint
set -euo pipefail
# shellcheck source=lib/scene.sh
. "$(dirname "$0")/lib/scene.sh"

cat >"$work/data.cfg" <<'CFG'
Template 256
    data 1[4],2[4],8[4],12[4]
Template 257
    data 1[4],2[4],5[1],7[2],8[4],10[2],11[2],12[4]
CFG
cat >"$work/options.cfg" <<'CFG'
OptionTemplate 512
    scopes 2[2],3[4]
    data 34[4],35[1]
OptionTemplate 513
    scopes 1[0],2[2]
    data 40[4],41[4],42[4]
CFG
printf 'Template 256\n    data 1[4],2 [4]\n' >"$work/bad.cfg"

start_tool flowprint printed "Listening on"
echo "flowprint listens on 127.0.0.1 port $port"
echo "data templates (-t):"; sed 's/^/    /' "$work/data.cfg"
echo "option templates (-O):"; sed 's/^/    /' "$work/options.cfg"

for kind in "-t $work/data.cfg" "-O $work/options.cfg"; do
  # shellcheck disable=SC2086
  set -- -d 127.0.0.1 -p "$port" -v 9 -f 2 $kind
  echo
  echo "\$ pktsynth ${*//$work\//}"
  "$bin/pktsynth" "$@" | grep -v '^$'
done

echo
echo "\$ pktsynth -d 127.0.0.1 -p $port -v 9 -f 3 -t data.cfg -F packets.bin"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 9 -f 3 -t "$work/data.cfg" -F "$work/packets.bin" |
  grep 'template(s)'
echo "packets.bin holds $(wc -c <"$work/packets.bin") bytes: 3 packets of 1456 back to back"

echo
echo "\$ pktsynth -d 127.0.0.1 -p $port -v 9 -f 1 -t bad.cfg     (bad.cfg: data 1[4],2 [4])"
"$bin/pktsynth" -d 127.0.0.1 -p "$port" -v 9 -f 1 -t "$work/bad.cfg" 2>&1 |
  sed "s|$work/||" || true

await "$work/printed.out" '^Flowstat' 4
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
echo
echo "flowprint printed:"
grep -v -e "Listening on" -e "^Received signal" -e "^exiting" "$work/printed.out" | sed '/./,$!d'

