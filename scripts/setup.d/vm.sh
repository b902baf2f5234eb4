#!/usr/bin/env bash
# Fetches the SCTP test VM's kernel (the generic flavour that linux-image-amd64 names) and
# busybox-static into the VM cache and unpacks them there; nothing is installed into the host.
# Quick when the cache already holds the current packages. The cache location is described in
# tests/vm/cache.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/vm/cache.sh"
cache=$(tallyx_vm_cache_dir)
mkdir -p "$cache"

# One set-up at a time per cache (several worktrees may share it).
exec 9>"$cache/lock"
if ! flock -w 900 9; then
  echo "setup: the VM cache $cache stayed locked for 15 minutes" >&2
  exit 1
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The generic flavour only (linux-image-<version>-<abi>-amd64): the cloud one has no 9p.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *|\{0,1\}Depends: \(linux-image-[0-9][0-9.]*-[0-9]*-amd64\)$/\1/p' | head -n 1
}

# The cache entry of one package: <name>_<version> with the epoch colon spelt as apt spells it.
entry_name() {
  printf '%s_%s\n' "$1" "${2//:/%3a}"
}

# Asking apt takes seconds; skip it while the package lists are unchanged since the last check.
lists=/var/lib/apt/lists
if tallyx_vm_cache_usable "$cache" && [ -e "$cache/checked" ] &&
  [ -z "$(find "$lists" -maxdepth 1 -name '*_Packages*' -newer "$cache/checked" -print -quit \
    2>/dev/null)" ]; then
  exit 0
fi

kpkg=$(kernel_package)
if [ -z "$kpkg" ]; then
  # A machine whose package lists were never fetched (or were cleaned) knows no kernel package.
  as_root apt-get update -qq >/dev/null 2>&1 || true
  kpkg=$(kernel_package)
fi
kver=""
bver=""
if [ -n "$kpkg" ]; then
  # Candidate versions of both packages: "<package> <version>" lines.
  versions=$(apt-cache show --no-all-versions "$kpkg" busybox-static 2>/dev/null |
    awk '/^Package: /{p=$2} /^Version: /{print p, $2}')
  kver=$(awk -v p="$kpkg" '$1 == p {print $2; exit}' <<<"$versions")
  bver=$(awk '$1 == "busybox-static" {print $2; exit}' <<<"$versions")
fi
if [ -z "$kpkg" ] || [ -z "$kver" ] || [ -z "$bver" ]; then
  if tallyx_vm_cache_usable "$cache"; then
    echo "setup: apt names no kernel package for the SCTP test VM; keeping the cached one" >&2
    exit 0
  fi
  echo "setup: apt names no kernel package (apt-cache depends linux-image-amd64) or no" \
    "busybox-static; the SCTP test VM cannot be prepared" >&2
  exit 1
fi

# Under software emulation the kernel's own decompressor takes seconds at every boot, so the
# uncompressed kernel is kept beside it as boot/vmlinux: qemu boots that ELF file directly through
# its PVH entry. Without xz, or for a kernel in another format, the VM boots vmlinuz (slower).
extract_vmlinux() {
  local tree=$1 vmlinuz offset
  vmlinuz=$(compgen -G "$tree/boot/vmlinuz-*" | head -n 1) || return 0
  grep -qx 'CONFIG_PVH=y' "$tree"/boot/config-* 2>/dev/null || return 0
  command -v xz >/dev/null || return 0
  offset=$(LC_ALL=C grep -aboP '\xFD7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || return 0
  # xz complains about the bytes that follow the compressed kernel; the ELF check below decides.
  tail -c +$((offset + 1)) "$vmlinuz" | xz -dc >"$tree/boot/vmlinux.part" 2>/dev/null
  if [ "$(head -c 4 "$tree/boot/vmlinux.part" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
    mv "$tree/boot/vmlinux.part" "$tree/boot/vmlinux"
  else
    rm -f "$tree/boot/vmlinux.part"
  fi
}

# Fetches and unpacks one package into $cache/<entry> unless it is there already.
fetch() {
  local pkg=$1 ver=$2 entry
  entry=$(entry_name "$pkg" "$ver")
  [ -e "$cache/$entry/.complete" ] && return 0
  echo "setup: fetching $pkg $ver for the SCTP test VM into $cache"
  local work
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  local opts=()
  # As root, apt would fall back to an unsandboxed download with a warning; ask for it directly.
  [ "$(id -u)" -eq 0 ] && opts=(-o APT::Sandbox::User=root)
  if ! (cd "$work" && apt-get download -q "${opts[@]}" "$pkg=$ver" >"$work/log" 2>&1); then
    cat "$work/log" >&2
    rm -rf "$work"
    return 1
  fi
  mkdir "$work/tree"
  dpkg-deb -x "$work"/*.deb "$work/tree"
  extract_vmlinux "$work/tree"
  touch "$work/tree/.complete"
  rm -rf "${cache:?}/$entry"
  mv "$work/tree" "$cache/$entry"
  rm -rf "$work"
}

# Points a cache link (kernel, busybox) at an entry; the rename makes the switch atomic.
point() {
  ln -sfn "$2" "$cache/$1.new"
  mv -T "$cache/$1.new" "$cache/$1"
}

kentry=$(entry_name "$kpkg" "$kver")
bentry=$(entry_name busybox-static "$bver")
if ! fetch "$kpkg" "$kver" || ! fetch busybox-static "$bver"; then
  if tallyx_vm_cache_usable "$cache"; then
    echo "setup: could not fetch the current VM packages; keeping the cached ones" >&2
    exit 0
  fi
  echo "setup: could not fetch the SCTP test VM's packages" >&2
  exit 1
fi
if ! compgen -G "$cache/$kentry/boot/vmlinuz-*" >/dev/null ||
  [ ! -x "$cache/$bentry/bin/busybox" ]; then
  echo "setup: $kpkg or busybox-static lacks the expected files" >&2
  exit 1
fi
point kernel "$kentry"
point busybox "$bentry"

# Older packages, and the initramfs images built from them, are of no further use.
stale=0
for old in "$cache"/linux-image-* "$cache"/busybox-static_* "$cache"/fetch.*; do
  [ -e "$old" ] || continue
  case "${old##*/}" in
    "$kentry" | "$bentry") ;;
    *) rm -rf "$old"; stale=1 ;;
  esac
done
[ "$stale" -eq 0 ] || rm -rf "$cache/initramfs"
touch "$cache/checked"
