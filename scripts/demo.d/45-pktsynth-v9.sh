#!/usr/bin/env bash
# demo: pktsynth sends version 9 packets built from template files to flowprint
set -euo pipefail
bin=${TALLYX_BIN:?TALLYX_BIN names the folder of the built programs}
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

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

# flowprint takes a port number, so try a few until one binds.
for try in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 40000))
  "$bin/flowprint" -p "$port" >"$work/printed" 2>&1 &
  pid=$!
  for i in $(seq 50); do
    grep -q "Listening on" "$work/printed" && break 2
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  pid=
done
[ -n "$pid" ] || { echo "flowprint did not start" >&2; exit 1; }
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

for i in $(seq 100); do
  [ "$(grep -c '^Flowstat' "$work/printed" || true)" -ge 4 ] && break
  sleep 0.1
done
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=
echo
echo "flowprint printed:"
grep -v -e "Listening on" -e "^Received signal" -e "^exiting" "$work/printed" | sed '/./,$!d'

