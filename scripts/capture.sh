#!/usr/bin/env bash
# The main job: builds the host library, the simulated scanner and the
# capture tool, then captures one frame of a finger placed on the simulated
# scanner (waiting until it holds steady) into capture.png in the current
# folder. Extra arguments go to the tool (see docs/zelcap.md), e.g.
#   scripts/capture.sh -o finger.bmp --mode 1
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build}/main
"$root/scripts/install-deps.sh" --host-only
mkdir -p "$(dirname "$build")"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF > "$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target zelcap morva > "$build.build.log" 2>&1 || { cat "$build.build.log"; exit 1; }
if [ $# -eq 0 ]; then
  MORVA_SIM_SCENE=${MORVA_SIM_SCENE:-placement} "$build/bin/zelcap" capture --quiet --wait-stable -o capture.png
  echo "Captured a frame from the simulated scanner: $PWD/capture.png"
else
  MORVA_SIM_SCENE=${MORVA_SIM_SCENE:-placement} "$build/bin/zelcap" capture "$@"
fi
