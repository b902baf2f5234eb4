#!/usr/bin/env bash
# Calls per second of libacctlookup.so from 1, 2 and 4 Java threads, over the test fixture accounts.
#   bench/native/acctlookup-bench.sh [BUILD_DIR [SECONDS_PER_FIGURE [CASE...]]]
#                                                          (as root; default build, 2, every case)
#   bench/native/acctlookup-bench.sh BUILD_DIR CASE THREADS CALLS [locked]
# The second form makes a fixed number of calls of one case (user-shadow, user-passwd,
# user-missing, group-small, group-big, crypt-sha512, crypt-md5) for timing the whole process.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
[ $# -gt 0 ] || set -- 2
# A heap of fixed size, touched at start-up: a heap that grows while the figures are taken puts
# the first touches of its new pages into whichever figure is running, and a group lookup makes
# some 80 kB of strings per call.
exec "$root/tests/native/in-account-fixtures.sh" "$root/tests/native/fixtures" \
  "$build/lib/libacctlookup.so" "$build/bench/native" acctlookup-bench.jar -- \
  -Xms1g -Xmx1g -XX:+AlwaysPreTouch tallyx.acctlookup.bench.AccountLookupBench "$@"
