#!/usr/bin/env bash
# demo: libacctlookup.so answers a Java program's user, group and password questions
set -euo pipefail
cd "$(dirname "$0")/../.."
classes=$(mktemp -d)
trap 'rm -rf "$classes"' EXIT
auth=com/orvex/hub/collector/web/auth
javac -d "$classes" native/demo/AccountDemo.java tests/native/java/account/$auth/UnixAccountInfo.java \
  tests/native/java/info/$auth/UnixUserInfo.java tests/native/java/info/$auth/UnixGroupInfo.java
user=$(id -un)
group=$(id -gn)
echo "Looking up user $user and group $group through the library, with its trace switched on:"
timeout 60 java -XX:-UsePerfData -Djava.library.path="$TALLYX_LIB" -cp "$classes" AccountDemo \
  "$user" "$group"
