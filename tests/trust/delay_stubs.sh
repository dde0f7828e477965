#!/bin/sh
# A delay-loaded function that the program calls through a dllimport
# declaration has its load stub dropped by the linker: its import slot then
# starts out as 0 and the first call jumps there. Lists such functions of
# the program (not stripped) and fails when there is any.
#   delay_stubs.sh NM PROGRAM DELAY_DIR
set -e
nm="$1" program="$2" delay_dir="$3"
functions=$(mktemp)
trap 'rm -f "$functions"' EXIT
grep -h -v -e '^LIBRARY' -e '^EXPORTS' "$delay_dir"/*.def | sort -u >"$functions"
found=$("$nm" "$program" | sed -n 's/^0* A _//p' | sort -u | grep -Fx -f "$functions" || true)
if [ -n "$found" ]; then
    echo "delay-loaded functions without their load stub (declared dllimport):"
    echo "$found"
    exit 1
fi
echo "every delay-loaded function of $(basename "$program") keeps its load stub"
