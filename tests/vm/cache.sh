# Where the SCTP test VM keeps its kernel, busybox and initramfs files (sourced by the set-up step
# and by run-in-vm, so that both agree).
#   TALLYX_VM_CACHE if set; else /var/cache/tallyx-vm for root; else ~/.cache/tallyx-vm.
# Layout: kernel -> linux-image-<abi>_<version>/ and busybox -> busybox-static_<version>/ (the
# unpacked packages), initramfs/<key>.cpio (built by run-in-vm), lock (serialises the set-up).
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
