# Where the test VM keeps its kernel, busybox, initramfs and Debian system files (sourced by the
# set-up steps and by run-in-vm, so that they agree).
#   TALLYX_VM_CACHE if set; else /var/cache/tallyx-vm for root; else ~/.cache/tallyx-vm.
# Layout: kernel -> linux-image-<abi>_<version>/ and busybox -> busybox-static_<version>/ (the
# unpacked packages), initramfs/<key>.cpio (built by run-in-vm), debian-<recipe>.img (the booted
# Debian 12 system of run-in-vm --systemd, built by scripts/setup.d/vm-debian.sh), lock (serialises
# the set-up).
tallyx_vm_cache_dir() {
  if [ -n "${TALLYX_VM_CACHE:-}" ]; then
    printf '%s\n' "$TALLYX_VM_CACHE"
  elif [ "$(id -u)" -eq 0 ]; then
    printf '%s\n' /var/cache/tallyx-vm
  else
    printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/tallyx-vm"
  fi
}

# True when the cache holds a whole kernel and busybox (each unpacked completely).
tallyx_vm_cache_usable() {
  [ -e "$1/kernel/.complete" ] && [ -e "$1/busybox/.complete" ]
}

# tallyx_vm_debian_image <cache> <top of the tree>: the path of the Debian system image that the
# tree's recipe builds. Named after the recipe's content, so a changed recipe means a new image and
# trees with different recipes do not take turns rebuilding one.
tallyx_vm_debian_image() {
  local key
  key=$(sha256sum <"$2/scripts/setup.d/vm-debian.sh" | cut -c1-16)
  printf '%s/debian-%s.img\n' "$1" "$key"
}
