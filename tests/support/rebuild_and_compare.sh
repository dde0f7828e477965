#!/usr/bin/env bash
# Builds the stub, torv-pack and torv-pack.exe once more from SOURCE, in a new
# folder and later than the build tree TREE (its host/ and win32/) made them,
# and compares them byte for byte: no time or path of a build reaches them.
# scripts/release --check does the same for the whole release.
set -euo pipefail
source=$1 tree=$2
work="$(mktemp -d "${TMPDIR:-/tmp}/torv-rebuild.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The commit that each of the tree's builders names (read at its last build).
commit_of() {
    local commit
    commit="$(sed -n 's/^#define TORV_COMMIT "\(.*\)"$/\1/p' "$tree/$1/generated/torv_version.h")"
    [ -n "$commit" ] || { echo "rebuild: the build tree $tree/$1 names no commit" >&2; exit 1; }
    echo "$commit"
}
host_commit="$(commit_of host)"
win32_commit="$(commit_of win32)"
jobs="${TORV_JOBS:-$(nproc)}"
cmake -S "$source" -B "$work/host" -DCMAKE_BUILD_TYPE=Release -DTORV_TESTS=OFF -DTORV_COMMIT="$host_commit" \
    >/dev/null
cmake --build "$work/host" -j "$jobs" --target torv-pack >"$work/log" 2>&1 || { tail -n 30 "$work/log"; exit 1; }
cmake -S "$source" -B "$work/win32" -DCMAKE_BUILD_TYPE=Release -DTORV_TESTS=OFF -DTORV_COMMIT="$win32_commit" \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" >/dev/null
cmake --build "$work/win32" -j "$jobs" --target torv torv-pack >"$work/log" 2>&1 || { tail -n 30 "$work/log"; exit 1; }
status=0
for f in win32/torv.exe win32/torv-pack.exe host/torv-pack; do
    if cmp "$tree/$f" "$work/$f"; then
        echo "rebuild: $f is the same ($(sha256sum <"$work/$f" | cut -c1-64))"
    else
        echo "rebuild: $f differs" >&2
        status=1
    fi
done
[ $status -eq 0 ] && echo "rebuild: 3 of 3 the same"
exit $status
