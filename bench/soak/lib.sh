# What the soaks share: options, waiting, free ports, and sampling a process from /proc.
# Sourced by the *-soak.sh scripts; they set $root (the top of the tree) first.

# soak_options "$@": --minutes, --build (a build folder, relative to the top of the tree or
# absolute), --sample-seconds, --warmup-seconds; the rest of the arguments are left in $rest for
# the script's own options (in the form --name value).
soak_options() {
  minutes=30
  build=build
  sample_seconds=5
  warmup_seconds=
  rest=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --minutes) minutes=$2; shift 2 ;;
      --build) build=$2; shift 2 ;;
      --sample-seconds) sample_seconds=$2; shift 2 ;;
      --warmup-seconds) warmup_seconds=$2; shift 2 ;;
      --*) [ $# -ge 2 ] || soak_usage; rest+=("$1" "$2"); shift 2 ;;
      *) soak_usage ;;
    esac
  done
  [[ $minutes =~ ^[0-9]+(\.[0-9]+)?$ ]] && [[ $sample_seconds =~ ^[1-9][0-9]*$ ]] || soak_usage
  seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
  [ "$seconds" -ge 30 ] || soak_usage
  # By default a tenth of the run, at most a minute, at least two samples' worth.
  [ -n "$warmup_seconds" ] ||
    warmup_seconds=$(awk -v s="$seconds" -v i="$sample_seconds" \
      'BEGIN { w = s / 10; if (w > 60) w = 60; if (w < 2 * i) w = 2 * i; printf "%d", w }')
  case "$build" in
    /*) ;;
    *) build=$root/$build ;;
  esac
  bin=$build/bin
  check=$build/bench/soak_check
  [ -x "$check" ] || { echo "soak: no $check; build first" >&2; exit 2; }
}

soak_die() {
  echo "soak: $*" >&2
  exit 1
}

# until_true <seconds> <what> <command...>: polls the command until it succeeds, at most that long.
until_true() {
  local limit=$1 what=$2 i
  shift 2
  for ((i = 0; i < limit * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  soak_die "gave up waiting for $what"
}
holds() { grep -q -- "$2" "$1" 2>/dev/null; }

# A UDP port of 127.0.0.1 that nothing has bound (at the moment of asking).
free_udp_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 30000))
    udp_bound "$p" || { echo "$p"; return; }
  done
  soak_die "no free UDP port"
}
# Whether a UDP socket of either family is bound to the port (the receiving tools listen on one
# IPv6 socket that takes IPv4 too; the kernel's tables list ports in hexadecimal).
udp_bound() {
  awk -v port="$(printf '%04X' "$1")" 'FNR > 1 { n = split($2, a, ":"); if (a[n] == port) found = 1 }
    END { exit !found }' /proc/net/udp /proc/net/udp6
}

# The sample columns of a process into $proc: resident KiB, open descriptors, threads; false once
# it is gone or on its way out (its descriptors closed). Builtins only: in the emulated test VM
# every process started costs.
proc_sample() {
  local pid=$1 key value rest rss= threads= fds
  proc=
  while read -r key value rest; do
    case "$key" in
      VmRSS:) rss=$value ;;
      Threads:) threads=$value ;;
    esac
  done <"/proc/$pid/status" 2>/dev/null || true
  fds=(/proc/"$pid"/fd/*)
  [ -e "${fds[0]}" ] || fds=()
  [ -n "$rss" ] && [ -n "$threads" ] && [ "${#fds[@]}" -gt 0 ] || return 1
  proc="$rss ${#fds[@]} $threads"
}

# Seconds since soak_clock_start, to a tenth, into $now.
soak_clock_start() { t0=${EPOCHREALTIME/./}; }
soak_now() {
  local us=$((${EPOCHREALTIME/./} - t0))
  now="$((us / 1000000)).$((us / 100000 % 10))"
}
# Whether soak_now has reached the given second.
soak_reached() { [ $((${EPOCHREALTIME/./} - t0)) -ge $(($1 * 1000000)) ]; }
