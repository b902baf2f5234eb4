#!/usr/bin/env bash
# Checks one man page: it renders without a warning, and when a program is named, every option of
# that program's usage text (from the real program) is an entry of the page's OPTIONS section.
#   man_page_check.sh <page> [<program>]
set -euo pipefail
page=$1
program=${2:-}
if [ ! -f "$page" ]; then
  echo "no man page $page"
  exit 1
fi

warnings=$(groff -ww -z -t -man "$page" 2>&1) || true
if [ -n "$warnings" ]; then
  echo "$page renders with warnings:"
  echo "$warnings"
  exit 1
fi
[ -n "$program" ] || exit 0

# The usage text as the program prints it for -h (on either stream), under its own name so that
# the path of the build folder adds no words.
name=$(basename "$program")
usage=$( (exec -a "$name" "$program" -h) 2>&1 </dev/null || true)
mapfile -t options < <(grep -oE '(^|[^[:alnum:]_-])-[[:alpha:]][[:alnum:]]*' <<<"$usage" |
                       sed 's/^[^-]*//' | sort -u)
if [ ${#options[@]} -eq 0 ]; then
  echo "$name -h printed no options:"
  echo "$usage"
  exit 1
fi

# The page as plain text; the entries of OPTIONS are the lines that start with the option.
text=$(groff -t -man -Tascii -P-cbou "$page" 2>/dev/null)
section=$(awk '/^[A-Z]/ { in_options = ($0 == "OPTIONS") } in_options' <<<"$text")
missing=()
for option in "${options[@]}"; do
  grep -qE "^ +$option( |\$)" <<<"$section" || missing+=("$option")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "$page has no OPTIONS entry for ${missing[*]} (from the usage text of $name)"
  exit 1
fi
echo "$page: renders cleanly; ${#options[@]} options of $name documented: ${options[*]}"
