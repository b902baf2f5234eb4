#!/usr/bin/env bash
# demo: libacctlookup.so answers a Java program's user, group and password questions
set -euo pipefail
cd "$(dirname "$0")/../.."
classes=$(mktemp -d)
trap 'rm -rf "$classes"' EXIT
auth=com/orvex/hub/collector/web/auth
stand_ins=tests/support/java
javac -d "$classes" native/demo/AccountDemo.java "$stand_ins/account/$auth/UnixAccountInfo.java" \
  "$stand_ins/info/$auth/UnixUserInfo.java" "$stand_ins/info/$auth/UnixGroupInfo.java"
user=$(id -un)
group=$(id -gn)
echo "Looking up user $user and group $group through the library, with its trace switched on:"
timeout 60 java -XX:-UsePerfData -Djava.library.path="$TALLYX_LIB" -cp "$classes" AccountDemo \
  "$user" "$group"
