#!/usr/bin/env bash
# ingestd as a systemd service, from the built Debian packages, in a freshly booted Debian 12
# (run-in-vm --systemd): installs the packages, runs the service beside the test collector hubsim,
# sends SCTP messages with sctpsend, takes the collector away and brings it back, rates the unit's
# hardening, and purges the packages, which must leave no file behind.
#   tests/vm/ingestd_service_test.sh [<folder of the built .deb files>]
# Without the argument the folder is $TALLYX_DEB_DIR (scripts/test sets it once it has built the
# packages). Exit status 77 (skipped) when neither names a folder or it holds no tallyx-ingestd
# package.
set -Eeuo pipefail
packages=(tallyx-ingestd tallyx-tools libacctlookup-jni)
# The exposure that systemd-analyze security may give the unit at most.
max_exposure=2.0

if [ -z "${TALLYX_RUN_IN_VM:-}" ]; then
  debs=${1:-${TALLYX_DEB_DIR:-}}
  if [ -z "$debs" ]; then
    echo "service test: skipped: no folder of built packages given (configure with" \
      "-DTALLYX_DEB_DIR=<folder of the built .deb files> or set TALLYX_DEB_DIR)"
    exit 77
  fi
  if [ -z "$(compgen -G "$debs/tallyx-ingestd_*.deb")" ]; then
    echo "service test: skipped: no tallyx-ingestd package in $debs (build the packages first)"
    exit 77
  fi
  for p in "${packages[@]}"; do
    if [ -z "$(compgen -G "$debs/${p}_*.deb")" ]; then
      echo "service test: FAILED: $debs has tallyx-ingestd but no $p package" >&2
      exit 1
    fi
  done
  here=$(cd "$(dirname "$0")" && pwd -P)
  exec "$here/run-in-vm" --systemd --timeout 900 --share "$debs" -- \
    bash "$here/${0##*/}" "$(cd "$debs" && pwd -P)"
fi

debs=$1
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)
hub=
cleanup() {
  [ -z "$hub" ] || kill "$hub" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "status $? at line $LINENO"' ERR

say() {
  echo "service test: $*"
}

fail() {
  echo "service test: FAILED: $*" >&2
  {
    echo "--- systemctl status ingestd"
    systemctl status ingestd --no-pager 2>&1 || true
    echo "--- journal of ingestd.service"
    journalctl -u ingestd --no-pager -o short-monotonic 2>&1 | tail -n 40 || true
    for f in "$work"/*.out; do
      [ -e "$f" ] || continue
      echo "--- $f"
      tail -n 20 "$f"
    done
  } >&2
  exit 1
}

# until_true <seconds> <what> <command...>: polls the command until it succeeds, at most that long
# (by the clock: under emulation every poll costs real time).
until_true() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "gave up waiting for $what"
    sleep 0.2
  done
}
holds() { grep -q -- "$2" "$1" 2>/dev/null; }
# The kernel lists its SCTP endpoints with their states (10: listening) and local ports.
listening() {
  awk -v port="$1" '$4 == 10 && $6 == port {found = 1} END {exit !found}' /proc/net/sctp/eps
}
property() { systemctl show -p "$1" --value ingestd; }
state_is() { [ "$(property ActiveState)" = "$1" ]; }
restarts_reach() { [ "$(property NRestarts)" -ge "$1" ]; }
# Output taken whole before grep reads it: grep -q on a pipe could end the writer early.
journal_holds() {
  local journal
  journal=$(journalctl -u ingestd -o cat --no-pager) && grep -q -- "$1" <<<"$journal"
}

# start_collector <name> <port> <sctp ports>: hubsim, checking every payload, in the background;
# its packet lines reach the file as they come.
start_collector() {
  stdbuf -oL hubsim -port "$2" -ports "$3" -check </dev/null >"$work/$1.out" 2>&1 &
  hub=$!
  until_true 30 "hubsim to listen" holds "$work/$1.out" "listening on"
}

# stop_collector <name>: SIGTERM closes the link; the summary must show no bad payload.
stop_collector() {
  kill -TERM "$hub"
  local status=0
  wait "$hub" || status=$?
  hub=
  [ "$status" -eq 0 ] || fail "hubsim ended with status $status"
  holds "$work/$1.out" "hubsim: $2 packets, [0-9]* payload bytes, 0 bad" ||
    fail "hubsim did not report $2 good packets"
}

# Everything on the root file system apart from what changes by itself or for the package system's
# own records: logs, scratch folders, dpkg's and apt's databases and caches.
file_list() {
  find / -xdev \( -path /tmp -o -path /var/tmp -o -path /var/log -o -path /var/lib/dpkg -o \
    -path /var/lib/apt -o -path /var/cache/apt -o -path /var/cache/debconf -o \
    -path /var/cache/ldconfig \) -prune -o -print | LC_ALL=C sort
}

newest() {
  { compgen -G "$debs/$1_*.deb" || true; } | sort -V | tail -n 1
}

say "booted in $(systemd-analyze | sed -n 's/^Startup finished in //p')"
rmem_max=/proc/sys/net/core/rmem_max
rmem_before=$(cat "$rmem_max")
file_list >"$work/files.before"

# --- install: every dependency is in the system already (no network in the VM)
files=()
for p in "${packages[@]}"; do
  f=$(newest "$p")
  [ -n "$f" ] || fail "no $p package in $debs"
  files+=("$f")
done
say "installing ${files[*]##*/}"
apt-get install -y -q --no-install-recommends "${files[@]}" >"$work/install.out" 2>&1 ||
  fail "apt-get could not install the packages: $(tail -n 5 "$work/install.out")"
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p is not installed"
done
for program in ingestd hubsim sctpsend; do
  command -v "$program" >/dev/null || fail "no $program on the PATH after the installation"
done
# Installed, neither enabled nor started: it needs a collector first.
enabled=$(systemctl is-enabled ingestd 2>&1) || true
[ "$enabled" = disabled ] || fail "ingestd.service is $enabled after the installation, not disabled"
state_is inactive || fail "ingestd.service is $(property ActiveState) after the installation"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' tallyx-ingestd)
grep -q '^ /etc/default/ingestd ' <<<"$conffiles" ||
  fail "/etc/default/ingestd is not a conffile of tallyx-ingestd"
# The sysctl example is documentation: nothing applies it.
compgen -G "/usr/share/doc/tallyx-ingestd/examples/60-ingestd-rmem.conf*" >/dev/null ||
  fail "no sysctl example in /usr/share/doc/tallyx-ingestd/examples"
[ "$(cat "$rmem_max")" = "$rmem_before" ] || fail "the installation changed net.core.rmem_max"

# --- the service beside a collector; port 700 needs the one capability that the unit keeps
start_collector hub1 0 700,2055
port=$(sed -n 's/.*listening on 127.0.0.1 port \([0-9]*\)$/\1/p' "$work/hub1.out")
# As an operator would: the collector's port, and statistics every second for the status line and
# the metrics file.
metrics=/run/ingestd/ingestd.prom
sed -i -e "s/^INGESTD_OPTS=\"-forwardingport [0-9]*/INGESTD_OPTS=\"-forwardingport $port/" \
  -e "s|^\\(INGESTD_OPTS=\".*\\)\"\$|\\1 -logstats 1 -metricsfile $metrics\"|" /etc/default/ingestd
grep -q "^INGESTD_OPTS=\"-forwardingport $port .* -logstats 1 -metricsfile $metrics\"$" \
  /etc/default/ingestd ||
  fail "cannot set the options in /etc/default/ingestd: $(grep ^INGESTD_OPTS /etc/default/ingestd)"
say "starting ingestd.service beside hubsim on port $port"
# Type=notify: start returns once ingestd has told systemd it is connected to the collector.
systemctl start ingestd || fail "systemctl start ingestd failed"
until_true 30 "hubsim to see the link" holds "$work/hub1.out" "ingestd connected"
until_true 30 "ingestd to listen on port 700" listening 700
until_true 30 "ingestd to listen on port 2055" listening 2055

# The unit's sandbox, as the running daemon has it.
pid=$(property MainPID)
status=/proc/$pid/status
uid=$(awk '/^Uid:/ {print $2}' "$status")
[ "$uid" -ne 0 ] || fail "ingestd runs as root"
[ "$(awk '/^CapEff:/ {print $2}' "$status")" = 0000000000000400 ] ||
  fail "ingestd has the capabilities $(awk '/^CapEff:/ {print $2}' "$status"), not" \
    "CAP_NET_BIND_SERVICE alone"
[ "$(awk '/^NoNewPrivs:/ {print $2}' "$status")" = 1 ] || fail "ingestd may gain privileges"
[ "$(awk '/^Seccomp:/ {print $2}' "$status")" = 2 ] || fail "ingestd has no system call filter"
say "ingestd runs as uid $uid with CAP_NET_BIND_SERVICE alone"

sctpsend -port 2055 -count 20 -size 100,1464 -streams 0,3 >"$work/send1.out" 2>&1 ||
  fail "sctpsend to port 2055 failed: $(cat "$work/send1.out")"
sctpsend -port 700 -count 20 -size 100 >"$work/send2.out" 2>&1 ||
  fail "sctpsend to port 700 failed: $(cat "$work/send2.out")"
until_true 60 "40 packets at hubsim" holds "$work/hub1.out" "^packet 40: "
# An IPv6 exporter: the unit lets the daemon open IPv6 sockets (else it would listen on IPv4 only).
sctpsend -port 2055 -host ::1 -count 5 -size 100 >"$work/send6.out" 2>&1 ||
  fail "sctpsend over IPv6 to port 2055 failed: $(cat "$work/send6.out")"
until_true 60 "45 packets at hubsim" holds "$work/hub1.out" "^packet 45: "
[ "$(grep -c '^packet [0-9]*: from ::1 port 2055 ' "$work/hub1.out")" -eq 5 ] ||
  fail "hubsim did not see the IPv6 exporter ::1 in 5 packets"
status_line() {
  local shown
  shown=$(systemctl status ingestd --no-pager) &&
    grep -q -- 'Status: "45 packets received, 0 discarded, 45 forwarded, ' <<<"$shown"
}
until_true 30 "the counters in the status line of systemctl status" status_line
say "45 messages through, 5 of them over IPv6;" \
  "$(systemctl status ingestd --no-pager | sed -n 's/^ *Status: //p')"
# The metrics file in the unit's runtime folder: the same counters, written by the dynamic user and
# readable by another user (node_exporter's).
metrics_show() {
  setpriv --reuid=65534 --regid=65534 --clear-groups cat "$metrics" >"$work/metrics.prom" \
    2>/dev/null &&
    grep -qx 'ingestd_messages_received_total 45' "$work/metrics.prom" &&
    grep -qx 'ingestd_messages_forwarded_total 45' "$work/metrics.prom" &&
    grep -qx 'ingestd_collector_link_up 1' "$work/metrics.prom"
}
until_true 30 "the counters in $metrics, read by another user" metrics_show
[ "$(stat -c '%u %a' "$metrics")" = "$uid 644" ] ||
  fail "$metrics is $(stat -c '%U %a' "$metrics"), not the service's user's with mode 644"
say "$metrics: $(grep -c '^ingestd_' "$work/metrics.prom") samples," \
  "$(grep '^ingestd_associations ' "$work/metrics.prom")"

# --- the collector closes the link (ingestd ends with status 0) and stays away until ingestd has
# given up (status 1 after 30 attempts); systemd restarts it either way
stop_collector hub1 45
until_true 30 "ingestd to end when the collector closed the link" journal_holds "exiting"
until_true 30 "a restart after the link was closed" restarts_reach 1
# Not ready while there is no collector.
state_is activating || fail "ingestd.service is $(property ActiveState) without a collector"
until_true 120 "ingestd to give up connecting" \
  journal_holds "error, can't connect to hub, giving up"
until_true 30 "a restart after ingestd gave up" restarts_reach 2
say "restarted $(property NRestarts) times while the collector was away"
start_collector hub2 "$port" 2055
until_true 90 "ingestd to reconnect" state_is active
until_true 30 "hubsim to see the new link" holds "$work/hub2.out" "ingestd connected"
until_true 30 "ingestd to listen on port 2055 again" listening 2055
sctpsend -port 2055 -count 10 -size 200 >"$work/send3.out" 2>&1 ||
  fail "sctpsend after the reconnection failed: $(cat "$work/send3.out")"
until_true 60 "10 packets at the new hubsim" holds "$work/hub2.out" "^packet 10: "
say "reconnected; 10 messages through"

# --- the hardening as systemd rates it
analysis=$(systemd-analyze security --offline=true /lib/systemd/system/ingestd.service 2>&1) ||
  fail "systemd-analyze security failed: $analysis"
exposure=$(sed -n 's/.*Overall exposure level for ingestd\.service: \([0-9.]*\).*/\1/p' \
  <<<"$analysis")
[ -n "$exposure" ] || fail "no exposure level in: $analysis"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN {exit !(e <= m)}' ||
  fail "exposure $exposure is above $max_exposure: $(grep '✗' <<<"$analysis")"
say "systemd-analyze security: exposure $exposure"

# --- purge: nothing left behind
stop_collector hub2 10
systemctl stop ingestd
[ ! -e /run/ingestd ] || fail "/run/ingestd is still there after the service stopped"
apt-get purge -y -q "${packages[@]}" >"$work/purge.out" 2>&1 ||
  fail "apt-get could not purge the packages: $(tail -n 5 "$work/purge.out")"
file_list >"$work/files.after"
if ! diff -u "$work/files.before" "$work/files.after" >"$work/files.diff"; then
  fail "the purge left the system changed:"$'\n'"$(tail -n +3 "$work/files.diff")"
fi
say "purged; the file list is as before the installation"
