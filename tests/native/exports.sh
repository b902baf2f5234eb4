#!/usr/bin/env bash
# Fails unless the library exports exactly the four JNI functions and nothing else.
#   exports.sh LIBRARY
set -euo pipefail
prefix=Java_com_orvex_hub_collector_web_auth_UnixAccountInfo_
expected=$(printf "$prefix%s\n" crypt getGroupInfo getUserInfo setDebugging)
actual=$(nm -D --defined-only "$1" | awk '{ print $3 }' | sort)
if [ "$actual" != "$expected" ]; then
  printf 'expected exports:\n%s\nactual exports:\n%s\n' "$expected" "$actual" >&2
  exit 1
fi
echo "exports: the four JNI functions only"
