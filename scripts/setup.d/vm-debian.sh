#!/usr/bin/env bash
# Builds the Debian 12 system that run-in-vm --systemd boots: a minbase system with systemd as
# init and the libraries our packages need, from the Debian mirror that apt on this machine uses,
# as an ext4 disk image in the VM cache (tests/vm/cache.sh). The image is named after this file's
# content: a change here builds a new one; with the image in place this step returns at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/vm/cache.sh"
cache=$(tallyx_vm_cache_dir)
mkdir -p "$cache"
image=$(tallyx_vm_debian_image "$cache" "$top")
[ ! -e "$image" ] || exit 0

suite=bookworm
# systemd as init; libsctp1 for ingestd and the SCTP test tools, libpcap0.8 for the capture files
# of the flow tools, so that the packages install with no network inside the VM.
include=systemd,systemd-sysv,libsctp1,libpcap0.8

# One set-up at a time per cache (several worktrees may share it).
exec 9>"$cache/lock"
if ! flock -w 900 9; then
  echo "setup: the VM cache $cache stayed locked for 15 minutes" >&2
  exit 1
fi
[ ! -e "$image" ] || exit 0

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The first mirror that apt's sources list for the suite's main component, from one-line .list
# files and deb822 .sources files alike.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v suite="$suite" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) != suite) next
        for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v suite="$suite" '
      function check() {
        if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " suite " ") &&
            (" " comps " ") ~ / main /) { split(uris, u, " "); print u[1]; found = 1; exit }
        types = uris = suites = comps = enabled = ""
      }
      /^[ \t]*$/ { check(); next }
      /^[ \t]*#/ { next }
      { v = $0; sub(/^[^:]*:[ \t]*/, "", v); k = tolower($0); sub(/:.*/, "", k) }
      k == "types" { types = v } k == "uris" { uris = v } k == "suites" { suites = v }
      k == "components" { comps = v } k == "enabled" { enabled = tolower(v) }
      END { if (!found) check() }' "$f"
  done
}

mirror=$(debian_mirror | head -n 1)
if [ -z "$mirror" ]; then
  echo "setup: apt's sources name no Debian mirror for $suite main; the Debian system of the" \
    "service tests cannot be built" >&2
  exit 1
fi
command -v debootstrap >/dev/null || { echo "setup: debootstrap is missing" >&2; exit 1; }

echo "setup: building the Debian $suite system for the service tests into $image"
# What an interrupted build left (the lock is ours: no build is running).
as_root rm -rf "$cache"/debian-build.*
work=$(mktemp -d "$cache/debian-build.XXXXXX")
trap 'as_root rm -rf "$work"' EXIT
if ! as_root debootstrap --variant=minbase --include="$include" "$suite" "$work/root" "$mirror" \
  >"$work/log" 2>&1; then
  tail -n 30 "$work/log" >&2
  echo "setup: debootstrap of $suite from $mirror failed" >&2
  exit 1
fi
# The downloaded packages are of no further use; the package lists stay, so that apt can resolve
# local packages inside the VM without a network.
as_root find "$work/root/var/cache/apt/archives" -name '*.deb' -delete
echo tallyx-vm | as_root tee "$work/root/etc/hostname" >/dev/null
# Mark /etc and /var as up to date with /usr, or every boot of a fresh copy would run the units
# that refresh caches after an update of /usr (ConditionNeedsUpdate).
as_root touch "$work/root/etc/.updated" "$work/root/var/.updated"

# Room for what the tests install, in a sparse file.
size_mib=$(($(as_root du -sm "$work/root" | cut -f1) + 1024))
if ! as_root mkfs.ext4 -q -F -L tallyx-debian -d "$work/root" "$work/image" "${size_mib}M" \
  >"$work/log" 2>&1; then
  cat "$work/log" >&2
  echo "setup: cannot make the ext4 image of the Debian system" >&2
  exit 1
fi
as_root chown "$(id -u):$(id -g)" "$work/image"
# Each run boots a throw-away snapshot of it; nothing is to change the image itself.
chmod 444 "$work/image"
mv -f "$work/image" "$image"
# Images of other recipes (other branches share the cache) go after a week unused.
find "$cache" -maxdepth 1 -name 'debian-*.img' ! -path "$image" -atime +7 -delete 2>/dev/null ||
  true
