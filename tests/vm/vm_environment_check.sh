#!/bin/sh
# What the SCTP tests count on where run-in-vm runs them: SCTP in the kernel, the loopback network
# up, writable scratch folders, the usual device and process files, the test environment passed.
set -u
failed=0
check() {
  what=$1
  shift
  if ! "$@" >/dev/null 2>&1; then
    echo "vm_environment_check: $what" >&2
    failed=1
  fi
}
writable() {
  f=$(mktemp -p "$1") && echo probe >"$f" && rm -f "$f"
}
loopback_up() {
  ip -o link show lo | grep -q '[<,]UP[,>]'
}

check "TALLYX_RUN_IN_VM is not set" test -n "${TALLYX_RUN_IN_VM:-}"
check "ASAN_OPTIONS did not come through" test -n "${ASAN_OPTIONS:-}"
check "the kernel has no SCTP" test -d /proc/sys/net/sctp
check "lo is down" loopback_up
for dir in /tmp /var/tmp /dev/shm; do
  check "$dir is not writable" writable "$dir"
done
check "/dev/null is missing" test -c /dev/null
check "/dev/urandom is missing" test -c /dev/urandom
check "/dev/fd is missing" test -e /dev/fd/1
check "/proc/self is missing" test -e /proc/self/status
exit "$failed"
