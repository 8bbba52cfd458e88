#!/usr/bin/env bash
# Builds the host library, the simulated scanner and the example program,
# then runs it against the simulated scanner.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build}/main
"$root/scripts/install-deps.sh" --host-only
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF > /dev/null
cmake --build "$build" --target zel_info morva > /dev/null
LD_LIBRARY_PATH="$build/bin" "$build/bin/zel_info"
