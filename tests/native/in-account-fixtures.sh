#!/usr/bin/env bash
# Runs a Java program against libacctlookup.so in a private mount namespace where fixture passwd,
# shadow and group files stand in for the machine's own and account lookups read files only.
#   in-account-fixtures.sh [--as-nobody] FIXTURES LIBRARY JARS CLASSPATH -- JAVA_ARGS...
# FIXTURES: folder with passwd, shadow, group and nsswitch.conf; LIBRARY: libacctlookup.so;
# JARS: folder whose jars are staged; CLASSPATH: colon-separated jar names from JARS.
# Everything is staged into a fresh folder that nobody may read, except the shadow file, which
# only root may read; JAVA_ARGS may name the staged jar folder as @JARS@. The java command is
# $JAVA, or java on the PATH. Exits 77 (skipped) when not run as root: only root may mount.
set -euo pipefail

as_nobody=false
if [ "${1:-}" = --as-nobody ]; then
  as_nobody=true
  shift
fi
if [ $# -lt 5 ] || [ "$5" != -- ]; then
  echo "usage: in-account-fixtures.sh [--as-nobody] FIXTURES LIBRARY JARS CLASSPATH -- JAVA_ARGS..." >&2
  exit 2
fi
fixtures=$1 library=$2 jars=$3 classpath=$4
shift 5
if [ "$(id -u)" -ne 0 ]; then
  echo "in-account-fixtures: skipped, bind-mounting over /etc needs root" >&2
  exit 77
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 755 "$stage"
mkdir "$stage/etc" "$stage/lib" "$stage/jars"
for f in passwd shadow group nsswitch.conf; do
  install -m 644 -o root -g root "$fixtures/$f" "$stage/etc/$f"
done
chmod 600 "$stage/etc/shadow"
install -m 755 "$library" "$stage/lib/libacctlookup.so"
install -m 644 "$jars"/*.jar "$stage/jars/"

java_args=()
for arg in "$@"; do
  java_args+=("${arg//@JARS@/$stage/jars}")
done
staged_classpath=
IFS=: read -r -a names <<<"$classpath"
for name in "${names[@]}"; do
  staged_classpath+=${staged_classpath:+:}$stage/jars/$name
done

# A library built with the sanitizers needs their runtime loaded first, ahead of the JVM's own
# libraries. The JVM uses SIGSEGV itself and keeps memory to the end, so the address sanitizer
# must leave that signal alone and must not report the JVM's leaks. The thread sanitizer cannot see
# how the JVM synchronises its threads (compiled Java code, the JVM's own atomics), so what the
# JVM's libraries call is not checked (tsan.supp, and every library of this JVM by its path);
# everything our library does is.
preload=$(ldd "$library" | awk '$1 ~ /^lib(asan|ubsan|tsan)\.so/ { print $3 }' | paste -sd: -)
launcher=(env)
case "$preload" in
  *libtsan*)
    java_home=$(dirname "$(dirname "$(readlink -f "$(command -v "${JAVA:-java}")")")")
    {
      cat "$(dirname "$0")/tsan.supp"
      find "$java_home/lib" -name '*.so' -printf 'called_from_lib:%p\n'
    } >"$stage/tsan.supp"
    chmod 644 "$stage/tsan.supp"
    launcher+=(LD_PRELOAD="$preload"
               TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$stage/tsan.supp) ;;
  ?*)
    launcher+=(LD_PRELOAD="$preload"
               ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:halt_on_error=1:abort_on_error=1
               UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1) ;;
esac
if $as_nobody; then
  launcher=(setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs "${launcher[@]}")
fi

# Inside the namespace: the fixture files over the real ones, and no name service cache daemon.
inner='
set -euo pipefail
stage=$1
shift
for f in passwd shadow group nsswitch.conf; do
  mount --bind "$stage/etc/$f" "/etc/$f"
done
for d in $(readlink -e /run/nscd /var/run/nscd /var/db/nscd 2>/dev/null | sort -u); do
  mount -t tmpfs -o size=1m tallyx-no-nscd "$d"
done
cd "$stage"
exec "$@"
'
unshare --mount --propagation private bash -c "$inner" in-account-fixtures "$stage" \
  "${launcher[@]}" "${JAVA:-java}" -XX:-UsePerfData -Djava.library.path="$stage/lib" \
  -cp "$staged_classpath" "${java_args[@]}"
