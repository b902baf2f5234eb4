#!/usr/bin/env bash
# ingestd beside hubsim for a stated time under churn, in the test VM where the host kernel has
# no SCTP. Exporters open and close associations all the time (several sctpsend loops at once,
# messages of mixed sizes on mixed streams), an unpaced burst now and then exhausts the pool, and
# every few minutes the collector link flaps, in turn in its two real forms:
#   - a stall: the collector stops asking for packets for a while (hubsim stopped, as a collector
#     in a long pause); the link stays, the pool fills and drains again;
#   - a restart: the collector closes the link and comes back after a while on the same port.
#     ingestd ends with status 0 then, as it does by design, and is started again five seconds
#     later as its systemd unit does (Restart=always, RestartSec=5); it reconnects once the
#     collector is back, gets its ports, and the exporters' associations are made anew.
# Before a restart the collector and then the exporters are held still (stopped, the exporters
# mid-run with their associations open) until the daemon's counters stand still, so that the
# messages it still holds when the collector goes away are known exactly; they go with it.
#
# Every few seconds: resident memory, open descriptors and threads of the daemon, its pool (free
# entries plus queued ones against the pool size), its counters, the kernel's associations and the
# messages sent so far. It passes when memory, descriptors and threads are flat after the warm-up
# in every life of the daemon, the pool always adds up, every life ended with status 0, and every
# message is accounted for: each message sent was received by the daemon or counted as discarded,
# each one received was forwarded or held when the collector went away, and the collector got
# every packet forwarded but at most the one in flight at each close.
#   bench/soak/ingestd-soak.sh [--minutes 30] [--build build] [--sample-seconds 5]
#       [--warmup-seconds S] [--flap-seconds 180] [--stall-seconds 20] [--exporters 4]
#       [--pool 2000] [--collector-rate 400] [--burst-seconds 45]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
soak_usage() {
  echo "usage: ingestd-soak.sh [--minutes N] [--build DIR] [--sample-seconds S]" \
    "[--warmup-seconds S] [--flap-seconds S] [--stall-seconds S] [--exporters N] [--pool N]" \
    "[--collector-rate N] [--burst-seconds S]" >&2
  exit 2
}
. "$root/bench/soak/lib.sh"
soak_options "$@"
if [ -z "${TALLYX_RUN_IN_VM:-}" ]; then
  exec "$root/tests/vm/run-in-vm" --timeout $((seconds + 900)) --memory 1024 -- "$0" "$@"
fi
flap_seconds=180
stall_seconds=20
exporters=4
pool=2000
collector_rate=400
burst_seconds=45
set -- "${rest[@]+"${rest[@]}"}"
while [ $# -gt 0 ]; do
  [[ $2 =~ ^[1-9][0-9]*$ ]] || soak_usage
  case "$1" in
    --flap-seconds) flap_seconds=$2 ;;
    --stall-seconds) stall_seconds=$2 ;;
    --exporters) exporters=$2 ;;
    --pool) pool=$2 ;;
    --collector-rate) collector_rate=$2 ;;
    --burst-seconds) burst_seconds=$2 ;;
    *) soak_usage ;;
  esac
  shift 2
done
for p in ingestd hubsim sctpsend; do
  [ -x "$bin/$p" ] || soak_die "no $bin/$p; build first"
done

work=$(mktemp -d)
pids=()
cleanup() {
  touch "$work/stop"
  for p in "${pids[@]+"${pids[@]}"}"; do kill -CONT "$p" 2>/dev/null || true; done
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/*.pid; do
    [ -e "$f" ] || continue
    read -r p _ <"$f" && { kill -CONT "$p"; kill "$p"; } 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# As on a collector host: the receive buffer limit raised to what the daemon asks for, and no
# background collapsing of its pool into huge pages (which would add to its resident size what it
# never allocated).
if [ "$TALLYX_RUN_IN_VM" = vm ]; then
  echo 4194304 >/proc/sys/net/core/rmem_max
  thp=/sys/kernel/mm/transparent_hugepage/enabled
  [ ! -w "$thp" ] || echo madvise >"$thp"
fi

sctp_port=$((20000 + RANDOM % 20000))
daemon_options=(-udpsocketbufsize 1048576 -packetpoolsize "$pool" -maxpacketsize 1464 -logstats 1)
# The soak's clock starts again once everything runs; until then it counts the start-up.
soak_clock_start
log() {
  soak_now
  echo "[$now s] $*" | tee -a "$work/events"
}

# --- the collector ------------------------------------------------------------------------------
collectors=0
start_collector() {
  collectors=$((collectors + 1))
  "$bin/hubsim" -port "${hub_port:-0}" -ports "$sctp_port" -rate "$collector_rate" -quiet -check \
    </dev/null >"$work/hubsim.$collectors.out" 2>&1 &
  hubsim=$!
  until_true 60 "hubsim to listen" holds "$work/hubsim.$collectors.out" "listening on"
  hub_port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\)/\1/p' "$work/hubsim.$collectors.out")
}
# Closes the link (SIGTERM, there before it goes on when it was stopped, so that it asks for
# nothing more) and keeps hubsim's count of packets.
stop_collector() {
  kill -TERM "$hubsim"
  kill -CONT "$hubsim"
  wait "$hubsim" || log "hubsim $collectors ended with status $?: $(tail -n 1 "$work/hubsim.$collectors.out")"
}

# --- the daemon, started again five seconds after it ends, as systemd does ------------------------
supervise() {
  local life=0 pid status
  while [ ! -e "$work/stop" ]; do
    life=$((life + 1))
    "$bin/ingestd" -forwardingport "$hub_port" "${daemon_options[@]}" >"$work/ingestd.$life.out" \
      2>"$work/ingestd.$life.err" &
    pid=$!
    echo "$pid $life" >"$work/ingestd.pid"
    status=0
    wait "$pid" || status=$?
    echo "$status" >"$work/ingestd.$life.status"
    [ ! -e "$work/stop" ] || break
    sleep 5
  done
}
current_daemon() { read -r daemon life <"$work/ingestd.pid"; }
# The last whole statistics report of a life: received discarded forwarded wants free pool queued.
last_report() {
  awk '/packets received,/ { r = $1; d = $4; f = $6; w = $8 }
       / pool entries available/ { split($1, p, "/"); free = p[1]; size = p[2] }
       / queued packets waiting/ { line = r " " d " " f " " w " " free " " size " " $1 }
       END { print (line == "" ? "- - - - - - -" : line) }' "$work/ingestd.$1.out"
}
reports() { grep -c ' queued packets waiting' "$work/ingestd.$1.out" || true; }
report_after() { [ "$(reports "$1")" -gt "$2" ]; }
queue_empty() { [ "$(last_report "$1" | cut -d' ' -f7)" = 0 ]; }
# Waits until two reports in a row show the same messages received, discarded, forwarded and
# queued; prints the last one.
still() {
  local life=$1 before after n
  before=$(last_report "$life")
  for _ in $(seq 120); do
    n=$(reports "$life")
    until_true 10 "a statistics report" report_after "$life" "$n"
    after=$(last_report "$life")
    if [ "$(cut -d' ' -f1-3,7 <<<"$after")" = "$(cut -d' ' -f1-3,7 <<<"$before")" ]; then
      echo "$after"
      return
    fi
    before=$after
  done
  soak_die "the daemon's counters never stood still"
}

# --- the exporters -----------------------------------------------------------------------------
# One loop of sctpsend runs after another, each with its own count, associations, sizes, streams
# and rate; while the daemon is away the runs fail to connect and the loop tries again a second
# later. The ledger gets one line per run: name, status, messages sent, associations.
sizes=("64,1464" "100,200,300" "1464" "40,700,1200,90" "512")
streams=("0" "0,1,2,3" "5,9" "0,3,7,1,4,6")
run_sctpsend() {
  local name=$1 status=0 sent
  shift
  "$bin/sctpsend" -port "$sctp_port" "$@" >"$work/$name.out" 2>&1 &
  echo "$!" >"$work/$name.pid"
  wait "$!" || status=$?
  rm -f "$work/$name.pid"
  if [ "$status" -eq 0 ]; then
    sent=$(sed -n 's/^sctpsend: sent \([0-9]*\) messages.*/\1/p' "$work/$name.out")
  else
    # A failed send names the message that failed: those before it went.
    sent=$(sed -n 's/.*(message \([0-9]*\), .*/\1/p' "$work/$name.out")
  fi
  echo "$name $status ${sent:-0} $assocs" >>"$work/ledger"
  [ "$status" -eq 0 ] || sleep 1
}
exporter() {
  local id=$1
  RANDOM=$((id * 7919))
  while [ ! -e "$work/stop" ]; do
    if [ -e "$work/paused" ]; then
      sleep 0.2
      continue
    fi
    assocs=$((1 + RANDOM % 3))
    run_sctpsend "exporter$id" -count $((100 + RANDOM % 500)) -assocs "$assocs" \
      -size "${sizes[RANDOM % ${#sizes[@]}]}" -streams "${streams[RANDOM % ${#streams[@]}]}" \
      -rate $((20 + RANDOM % 40))
  done
}
# Unpaced, three pools' worth: more than the collector takes meanwhile.
bursts() {
  local next=$SECONDS
  while [ ! -e "$work/stop" ]; do
    if [ -e "$work/paused" ] || [ "$SECONDS" -lt "$next" ]; then
      sleep 0.2
      continue
    fi
    next=$((SECONDS + burst_seconds))
    assocs=2
    run_sctpsend burst -count $((3 * pool)) -assocs 2 -size 200,1000,1464 -streams 0,1
  done
}
hold_exporters() {
  touch "$work/paused"
  sleep 0.5  # a loop that had just looked writes its run's pid meanwhile
  local f p
  for f in "$work"/exporter*.pid "$work"/burst.pid; do
    read -r p 2>/dev/null <"$f" && kill -STOP "$p" 2>/dev/null && echo "$p" >>"$work/held"
  done
  return 0
}
release_exporters() {
  if [ -e "$work/held" ]; then
    while read -r p; do kill -CONT "$p" 2>/dev/null || true; done <"$work/held"
    rm -f "$work/held"
  fi
  rm -f "$work/paused"
}

# --- sampling ------------------------------------------------------------------------------------
# Associations the kernel has into $assocs_now (each on loopback counts twice: the exporter's end
# and the daemon's), messages sent so far into $sent_now; builtins only.
kernel_assocs() {
  local line
  assocs_now=-
  [ -r /proc/net/sctp/assocs ] || return 0
  assocs_now=-1
  while read -r line; do assocs_now=$((assocs_now + 1)); done </proc/net/sctp/assocs
}
sent_so_far() {
  local name status sent assocs
  sent_now=0
  while read -r name status sent assocs; do sent_now=$((sent_now + sent)); done <"$work/ledger"
}
samples=$work/samples
echo "t series rss_kib fds threads received discarded forwarded wants free pool queued assocs sent" \
  >"$samples"
sample() {
  local line
  current_daemon
  proc_sample "$daemon" || return 0
  soak_now
  kernel_assocs
  sent_so_far
  line="$now ingestd.$life $proc $(last_report "$life") $assocs_now $sent_now"
  echo "$line"
  echo "$line" >>"$samples"
}
# Samples until the given second of the soak.
sample_until() {
  while ! soak_reached "$1"; do
    sample
    sleep "$sample_seconds"
  done
}

# --- the run -------------------------------------------------------------------------------------
echo "ingestd soak: $seconds s on $(nproc) processor(s); pool $pool entries, collector asking" \
  "$collector_rate packets/s, $exporters exporter loops, a burst of $((3 * pool)) messages every" \
  "$burst_seconds s, a flap every $flap_seconds s (stall of $stall_seconds s, restart in turn)"
touch "$work/ledger"
start_collector
supervise &
pids+=("$!")
until_true 60 "ingestd" test -e "$work/ingestd.pid"
current_daemon
until_true 60 "ingestd to connect" holds "$work/hubsim.$collectors.out" "sent port set"
for ((i = 1; i <= exporters; i++)); do
  exporter "$i" &
  pids+=("$!")
done
bursts &
pids+=("$!")
log "start-up done: the soak's clock starts"
soak_clock_start
head -n 1 "$samples"

flaps=0
stalls=0
restarts=0
quiet_lines=()  # "life received discarded forwarded queued free pool" when the collector left
for ((at = flap_seconds; at + flap_seconds <= seconds; at += flap_seconds)); do
  sample_until "$at"
  flaps=$((flaps + 1))
  if ((flaps % 2 == 1)); then
    stalls=$((stalls + 1))
    log "flap $flaps: the collector stalls for $stall_seconds s"
    kill -STOP "$hubsim"
    sample_until $((at + stall_seconds))
    kill -CONT "$hubsim"
    log "flap $flaps: the collector asks again"
    continue
  fi
  restarts=$((restarts + 1))
  log "flap $flaps: collector and exporters held still until the daemon's counters stand still"
  kill -STOP "$hubsim"
  hold_exporters
  current_daemon
  quiet=$(still "$life")
  quiet_lines+=("$life $quiet")
  log "flap $flaps: the collector closes the link (daemon counters: $quiet)"
  stop_collector
  until_true 60 "ingestd $life to end" test -e "$work/ingestd.$life.status"
  release_exporters
  sleep 10
  log "flap $flaps: the collector is back"
  start_collector
  until_true 90 "ingestd to connect again" holds "$work/hubsim.$collectors.out" "sent port set"
done
sample_until "$seconds"

log "end: the exporters finish, the collector takes what is queued"
touch "$work/stop"
for p in "${pids[@]:1}"; do wait "$p" || true; done
current_daemon
until_true 300 "the queue to drain" queue_empty "$life"
quiet=$(still "$life")
quiet_lines+=("$life $quiet")
sample
stop_collector
until_true 60 "ingestd $life to end" test -e "$work/ingestd.$life.status"
wait "${pids[0]}" || true
pids=()

# --- the verdict ---------------------------------------------------------------------------------
status=0
fail() { echo "FAIL: $*"; status=1; }
echo "== events"
cat "$work/events"
echo "== memory, descriptors, threads per life of the daemon"
"$check" flat "$samples" "$warmup_seconds" || status=1

echo "== pool: free entries plus queued ones against the pool size"
awk -v size="$pool" 'NR > 1 && $10 != "-" {
    n++; s = $10 + $12; if (s < lo || n == 1) lo = s; if (s > hi || n == 1) hi = s
    if ($11 != size || s < size - 2 || s > size + 1) bad++ }
  END { printf "%d samples, free + queued from %d to %d (pool %d; a step in hand and the two\n" \
        "counts read one after the other allow %d to %d), %d outside\n", n, lo, hi, size,
        size - 2, size + 1, bad; exit bad > 0 }' "$samples" || fail "the pool does not add up"
for q in "${quiet_lines[@]}"; do
  read -r l r d f w fr sz qu <<<"$q"
  [ $((fr + qu)) -eq "$sz" ] || fail "life $l: $fr free and $qu queued of $sz when the collector left"
done

echo "== lives of the daemon"
lives=0
for f in "$work"/ingestd.*.status; do
  lives=$((lives + 1))
done
total_r=0 total_d=0 total_f=0 total_q=0
for q in "${quiet_lines[@]}"; do
  read -r l r d f w fr sz qu <<<"$q"
  st=$(cat "$work/ingestd.$l.status")
  echo "life $l: $r received, $d discarded, $f forwarded, $qu held when the collector left;" \
    "status $st"
  [ "$st" -eq 0 ] || fail "life $l ended with status $st"
  grep -q '] exiting$' "$work/ingestd.$l.out" || fail "life $l did not write \"exiting\""
  [ "$r" -gt 0 ] || fail "life $l received nothing (its ports?)"
  total_r=$((total_r + r)) total_d=$((total_d + d)) total_f=$((total_f + f)) total_q=$((total_q + qu))
done
[ "$lives" -eq "${#quiet_lines[@]}" ] || fail "$lives lives, ${#quiet_lines[@]} of them accounted"

echo "== messages"
read -r runs sent assocs failed <<<"$(awk '{ n++; s += $3; a += $4; if ($2 != 0) f++ }
  END { print n + 0, s + 0, a + 0, f + 0 }' "$work/ledger")"
collector=$(cat "$work"/hubsim.*.out | sed -n 's/^hubsim: \([0-9]*\) packets.*/\1/p' |
  awk '{ s += $1 } END { print s + 0 }')
bad=$(cat "$work"/hubsim.*.out | sed -n 's/.* payload bytes, \([0-9]*\) bad.*/\1/p' |
  awk '{ s += $1 } END { print s + 0 }')
lost=$((sent - total_r))
echo "$runs sctpsend runs ($failed ended early or found no daemon), $assocs associations asked for"
echo "sent $sent; received $total_r, discarded $total_d, forwarded $total_f, held at a collector" \
  "restart $total_q; the collector got $collector packets ($bad bad)"
echo "collector flaps: $flaps ($stalls stalls, $restarts restarts); daemon lives: $lives"
[ "$total_r" -eq $((total_f + total_q)) ] ||
  fail "received $total_r is not forwarded $total_f plus held $total_q"
[ "$lost" -ge 0 ] || fail "the daemon received $((-lost)) messages more than were sent"
[ "$lost" -le "$total_d" ] || fail "$lost messages not received, but only $total_d counted as discarded"
# An SCTP notification read while the pool is empty counts as discarded too (at most three per
# association: up, shutdown, shutdown complete).
[ $((total_d - lost)) -le $((3 * assocs)) ] ||
  fail "$total_d discarded, but only $lost messages went missing"
echo "not received: $lost, all of them among the $total_d counted as discarded (the other" \
  "$((total_d - lost)) are notifications read while the pool was empty)"
[ "$bad" -eq 0 ] || fail "$bad payloads were not whole"
# The counters stood still before each close, but hubsim may have had a request out: the packet
# that answers it leaves the daemon and is not read. So each close may part the two by one.
[ $((total_f - collector)) -le "$collectors" ] && [ $((collector - total_f)) -le "$collectors" ] ||
  fail "forwarded $total_f, the collector got $collector"
if [ "$status" -eq 0 ]; then
  echo "ingestd soak: PASS"
else
  echo "ingestd soak: FAIL"
fi
exit "$status"
