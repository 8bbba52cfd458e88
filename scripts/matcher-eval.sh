#!/bin/sh
# Judges the simulated fingers with a real matcher: libfprint's bozorth3
# (Debian libfprint-2-2, gir1.2-fprint-2.0, python3-gi) on fingers 1-50 by
# five impressions, made with zelcap dataset. Prints the false matches, the
# impostor scores above 30 and the share of genuine comparisons accepted,
# with both score distributions. Exit 0 when both goals are met, 77 where
# libfprint is missing.
#   scripts/matcher-eval.sh [--seeds N] [--impressions M] [-v]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build/host}
if [ ! -x "$build/bin/zelcap" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" -j "${ZEL_JOBS:-4}" --target zelcap morva
fi
exec /usr/bin/python3 "$root/tests/matcher/libfprint_eval.py" --zelcap "$build/bin/zelcap" "$@"
