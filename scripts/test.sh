#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test suite:
#   host build with AddressSanitizer and UndefinedBehaviorSanitizer,
#   host build with ThreadSanitizer,
#   the libFuzzer targets (clang, ASan + UBSan), each run briefly,
#   host release build with the benchmark, run once briefly as a smoke test,
#     and the soak program over a few thousand captures (and a few hundred
#     with the driver in the driver host),
#     and zelcap serve's tests in headless Chromium,
#   the Python binding's tests, run by ctest on the host release build and
#   on the AddressSanitizer build (tests/python),
#   the 32-bit Windows DLL (MinGW-w64) with its tests under Wine,
#   the x64 Windows DLL with its tests under Wine in a 64-bit prefix, and
#     the soak over the driver host there (a few hundred captures).
# First of all it runs the README's first command, scripts/capture.sh, into a
# build folder that does not exist yet and checks the image it reports.
# Build folders live under build/ (or $ZEL_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEL_BUILD_DIR:-$root/build}
jobs=$(nproc)

"$root/scripts/install-deps.sh"

step() { printf '\n=== %s\n' "$*"; }

configure() { # folder, cmake options...
  local dir=$1; shift
  # Warnings are errors here, as in CI.
  cmake -S "$root" -B "$build/$dir" -G Ninja -DZEL_WERROR=ON "$@" > "$build/$dir.configure.log" 2>&1 \
    || { cat "$build/$dir.configure.log"; return 1; }
  cmake --build "$build/$dir" -j "$jobs"
}

run_tests() { # folder, extra ctest options...
  local dir=$1; shift
  ctest --test-dir "$build/$dir" -j "$jobs" --output-on-failure --timeout 300 "$@"
}

mkdir -p "$build"

step "First run: the README's first command into a build folder that does not exist yet"
rm -rf "$build/first-run"
mkdir -p "$build/first-run-work"
(cd "$build/first-run-work" && rm -f capture.png && ZEL_BUILD_DIR="$build/first-run" "$root/scripts/capture.sh") \
  | tee "$build/first-run.log"
image=$(sed -n 's/^Captured a frame from the simulated scanner: //p' "$build/first-run.log")
/usr/bin/python3 "$root/tests/tool/check_png.py" "${image:?capture.sh reported no image}" --size 256x255 --dpi 340

step "Host build, AddressSanitizer + UndefinedBehaviorSanitizer"
configure host-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests host-asan

step "Host build, ThreadSanitizer"
configure host-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests host-tsan

step "Fuzz targets (libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer), a short run of each"
ZEL_BUILD_DIR="$build" ZEL_JOBS="$jobs" "$root/scripts/fuzz.sh" 15

step "Host release build and benchmark smoke run (the soak run starts here)"
configure host -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON -DZEL_BROWSER_TESTS=ON
# Soak: a few thousand mixed captures with injected faults, beside the later
# suites (it mostly waits out the library's pauses); reported at the end.
"$build/host/bin/soak" 3000 > "$build/soak.txt" 2>&1 &
soak=$!
# The same over the driver host, shorter.
"$build/host/bin/soak" 300 --bridge > "$build/soak-bridge.txt" 2>&1 &
soak_bridge=$!
run_tests host
echo "zelcap serve in headless Chromium: screenshot $build/host/artefacts/serve-live-view.png"
for bench in imaging_bench capture_bench bridge_bench; do
  # A hung benchmark fails the run instead of holding it until CI gives up.
  timeout 600 "$build/host/bin/$bench" --benchmark_min_time=0.01 --benchmark_color=false > "$build/$bench-smoke.txt"
  echo "$bench: ran $(grep -c 'BM_' "$build/$bench-smoke.txt") benchmarks"
done
"$build/host/bin/imaging_bench" --benchmark_filter=Floor --benchmark_min_time=0.01 --benchmark_format=json \
  | grep -q '"x_floor"' || { echo "imaging_bench: no floor multiples in its JSON report"; exit 1; }

# A Windows build and its tests under Wine, in a prefix of its own.
windows_suite() { # folder, toolchain, Wine prefix kind (win32 or win64), target triple
  local dir=$1 toolchain=$2 arch=$3 triple=$4
  configure "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DZEL_BUILD_BENCH=ON \
    -DZEL_BROWSER_TESTS=ON # the live view in headless Chromium once more, served by zelcap.exe under Wine
  # One Wine server stays alive for the whole suite (a server that went away
  # between two test programs made a program fail at its start), ended when
  # the suite ends. wineboot then makes the prefix and starts Wine's own
  # system processes under that server, with their output away from the
  # tests: started by the first test program instead, they would keep its
  # output open.
  export WINEPREFIX="$build/$dir/wineprefix"
  # The prefix's kind is set explicitly: with wine64 installed, Wine would
  # make a 64-bit prefix for the 32-bit build too.
  export WINEARCH=$arch
  wineserver -k 2> /dev/null || true # one left by an interrupted earlier run
  mkdir -p "$WINEPREFIX" # the server needs the folder; wineboot fills it
  wineserver -p
  trap 'wineserver -k 2> /dev/null || true' EXIT
  WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init > /dev/null 2>&1 || true
  "$triple-objdump" -p "$build/$dir/bin/Zel32.dll" | grep 'DLL Name'
  # cmake/wine-run.sh runs a program once more only after the known exit-time
  # crash or hang under Wine, or when Wine could not start it, and notes each
  # such retry; all are shown here.
  rm -f "$build/$dir/wine-retries.log"
  run_tests "$dir"
  local retries=0
  [ -f "$build/$dir/wine-retries.log" ] && retries=$(wc -l < "$build/$dir/wine-retries.log")
  echo "Wine ($arch): $retries program(s) run once more after a known Wine fault (exit-time crash or hang, failed start)"
  [ "$retries" -eq 0 ] || cat "$build/$dir/wine-retries.log"
  "$root/cmake/wine-run.sh" "$build/$dir/bin/chain_timing.exe" --repetitions=1 --run-ms=1 > "$build/$dir-chain_timing-smoke.txt"
  echo "chain_timing ($arch, Wine): timed $(grep -c 'ChainMode0 ' "$build/$dir-chain_timing-smoke.txt") vector levels"
  # The driver host's cost per grab: the 32-bit host serves the 32-bit
  # library, and the x64 library with the 32-bit simulator beside it
  # (bin/driver32, where both of its rows go through the host).
  local timing=bin/bridge_timing.exe
  [ "$arch" = win64 ] && timing=bin/driver32/bridge_timing.exe
  "$root/cmake/wine-run.sh" "$build/$dir/$timing" 200 50 > "$build/$dir-bridge_timing-smoke.txt"
  echo "bridge_timing ($arch, Wine, driver host):"; cat "$build/$dir-bridge_timing-smoke.txt"
  if [ "$arch" = win64 ]; then
    # The soak over the driver host: the x64 library drives the 32-bit
    # simulator in morva-host32.exe (bin/driver32), scripted through a control
    # section; seed 4 restarts the host three times in 300 captures.
    echo "Soak over the driver host (Wine x64): 300 mixed captures"
    timeout 600 "$root/cmake/wine-run.sh" "$build/$dir/bin/driver32/soak.exe" 300 --bridge --seed 4 \
      > "$build/$dir-soak-bridge.txt" 2>&1 \
      || { cat "$build/$dir-soak-bridge.txt"; echo "soak over the driver host (Wine x64) FAILED"; exit 1; }
    cat "$build/$dir-soak-bridge.txt"
  fi
  wineserver -k 2> /dev/null || true
  trap - EXIT
}

step "Windows build (i686 MinGW-w64), tests under Wine"
windows_suite win32 mingw-i686.cmake win32 i686-w64-mingw32

step "Windows x64 build (x86_64 MinGW-w64), tests under Wine in a 64-bit prefix"
windows_suite win64 mingw-x86_64.cmake win64 x86_64-w64-mingw32

step "Soak run: 3000 mixed captures (fails on growth of memory, threads or open files, or an unexplained failure)"
soak_status=0
wait "$soak" || soak_status=$?
cat "$build/soak.txt"
[ "$soak_status" -eq 0 ] || { echo "soak FAILED"; exit 1; }
echo "Soak over the driver host: 300 mixed captures"
soak_status=0
wait "$soak_bridge" || soak_status=$?
cat "$build/soak-bridge.txt"
[ "$soak_status" -eq 0 ] || { echo "soak over the driver host FAILED"; exit 1; }

step "All suites passed"
