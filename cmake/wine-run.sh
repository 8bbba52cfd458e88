#!/bin/sh
# Runs a Windows program of the cross build under Wine, quietly, with a
# Wine prefix kept inside the build folder (found from the program's path).
prog=$1
dir=$(cd "$(dirname "$prog")" && pwd)
while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
[ "$dir" = "/" ] && dir=${TMPDIR:-/tmp}
export WINEPREFIX="${WINEPREFIX:-$dir/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec wine "$@"
