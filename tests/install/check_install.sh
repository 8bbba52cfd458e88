#!/usr/bin/env bash
# The installed tree as an application developer meets it: installs the
# build, checks the layout, moves the tree elsewhere (the packages must be
# relocatable), builds the example programs out of tree against it with
# find_package(Zel32) and with pkg-config (and, for Windows, with the
# Microsoft-style import library), runs them with the installed simulated
# driver as a tester does (Linux: its folder in LD_LIBRARY_PATH; Windows: a
# copy beside the program) and checks the bitmaps they write. The real
# driver's place beside the library stays empty: without the simulator
# chosen, programs and zelcap find no driver. For Windows it also makes the
# SDK archive with cpack and checks its contents.
#
# usage: check_install.sh SOURCE BUILD WORK C_COMPILER GENERATOR [TOOLCHAIN]
# with the build's project version in ZEL_VERSION (1.14.0) and the library's
# version text in ZEL_VERSION_TEXT (1.14.000).
set -euo pipefail
source_dir=$1 build=$2 work=$3 cc=$4 generator=$5 toolchain=${6:-}
version=${ZEL_VERSION:?the project version} version_text=${ZEL_VERSION_TEXT:?the version text}
IFS=. read -r major minor build_number <<< "$version"
windows=0
[ -n "$toolchain" ] && windows=1
# The Windows build's word size, from the compiler's target: 32 (i686, the
# SDK Zel32-<version>-win32.zip) or 64 (x86_64, Zel32-<version>-win64.zip).
bits=32 pe_format=pei-i386
case "$cc" in *x86_64*) bits=64 pe_format=pei-x86-64 ;; esac

fail() { echo "FAILED: $*" >&2; exit 1; }
expect_files() { # root, files...
  local root=$1; shift
  for f in "$@"; do [ -e "$root/$f" ] || fail "$root/$f is missing"; done
}
expect_absent() { # root, files...
  local root=$1; shift
  for f in "$@"; do [ ! -e "$root/$f" ] || fail "$root/$f should not be there"; done
}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/sdk" > "$work/install.log"
cmake --install "$build" --prefix "$work/library-only" --component library > "$work/install-library.log"

library_files=(include/zel32.h include/zel32_version.h lib/cmake/Zel32/Zel32Config.cmake lib/cmake/Zel32/Zel32ConfigVersion.cmake
               lib/cmake/Zel32/Zel32Targets.cmake lib/pkgconfig/zel32.pc)
if [ $windows = 1 ]; then
  library_files+=(bin/Zel32.dll lib/libZel32.dll.a lib/Zel32.lib lib/zel32.def)
  library_files+=(README.md docs/api.md)
  tool_files=(bin/zelcap.exe bin/simulator/morva.dll bin/recorder/morva.dll)
  # x64: the 32-bit simulated driver too, which the library drives through its host.
  [ "$bits" = 64 ] && tool_files+=(bin/simulator32/morva.dll)
  real_driver=bin/morva.dll
else
  library_files+=(lib/libZel32.so.$version lib/libZel32.so.$major lib/libZel32.so share/doc/Zel32/README.md share/doc/Zel32/api.md)
  tool_files=(bin/zelcap lib/simulator/libmorva.so lib/recorder/libmorva.so)
  real_driver=lib/libmorva.so
fi
simulator=${tool_files[1]}
# The driver host lies beside the library.
if [ $windows = 1 ]; then library_files+=(bin/morva-host32.exe); else library_files+=(lib/morva-host); fi
expect_files "$work/sdk" "${library_files[@]}" "${tool_files[@]}"
expect_files "$work/library-only" "${library_files[@]}"
expect_absent "$work/library-only" "${tool_files[@]}"
# Where the library looks for the real driver by itself, nothing is installed.
expect_absent "$work/sdk" "$real_driver"
expect_absent "$work/library-only" "$real_driver"

if [ $windows = 1 ]; then
  # The binutils of the compiler's target (i686- or x86_64-w64-mingw32).
  objdump=${cc%-gcc*}-objdump
  # Stripped: no symbol table left in the shipped binaries. Every binary is
  # built for the library's machine, but the driver host and the x64 SDK's
  # 32-bit simulator: 32-bit programs in both SDKs, as the driver is.
  for f in bin/Zel32.dll bin/morva-host32.exe "${tool_files[@]}"; do
    "$objdump" -t "$work/sdk/$f" | grep -q 'SYMBOL TABLE:' \
      && "$objdump" -t "$work/sdk/$f" | grep -q '(sec' && fail "$f is not stripped"
    format=$pe_format
    case "$f" in bin/morva-host32.exe | bin/simulator32/*) format=pei-i386 ;; esac
    "$objdump" -f "$work/sdk/$f" | grep -q "file format $format\$" || fail "$f is not built for $format"
  done
  if [ "$bits" = 64 ]; then
    # x64: the names of the one export list without the standard-call suffix.
    sed -e '/^;/d' -e 's/\(Zel[A-Za-z]*\)@[0-9]*/\1/' "$source_dir/library/zel32.def" > "$work/zel32-x64.def"
    sed -e '/^;/d' "$work/sdk/lib/zel32.def" | cmp -s "$work/zel32-x64.def" - \
      || fail "lib/zel32.def is not the source's list with undecorated names"
  else
    cmp -s "$source_dir/library/zel32.def" "$work/sdk/lib/zel32.def" || fail "lib/zel32.def differs from the source"
  fi
else
  [ "$(readlink "$work/sdk/lib/libZel32.so")" = "libZel32.so.$major" ] || fail "libZel32.so does not point at libZel32.so.$major"
  [ "$(readlink "$work/sdk/lib/libZel32.so.$major")" = "libZel32.so.$version" ] || fail "libZel32.so.$major does not point at the library"
  readelf -d "$work/sdk/lib/libZel32.so.$version" | grep -qF "Library soname: [libZel32.so.$major]" || fail "SONAME is not libZel32.so.$major"
fi
grep -qx "Version: $version" "$work/sdk/lib/pkgconfig/zel32.pc" || fail "zel32.pc carries another version"

# Everything below uses the tree from another place.
mv "$work/sdk" "$work/moved"
sdk=$work/moved

check_bitmaps() { # folder
  local size0 size1
  size0=$(wc -c < "$1/mode0.bmp") size1=$(wc -c < "$1/mode1.bmp")
  [ "$size0" = 66358 ] || fail "$1/mode0.bmp holds $size0 bytes, 66358 expected"
  [ "$size1" = 73494 ] || fail "$1/mode1.bmp holds $size1 bytes, 73494 expected"
  [ "$(head -c 2 "$1/mode0.bmp")" = BM ] && [ "$(head -c 2 "$1/mode1.bmp")" = BM ] || fail "$1: not bitmaps"
  # A captured finger, not the blank frame's even white.
  [ "$(tail -c 65280 "$1/mode0.bmp" | LC_ALL=C tr -d '\372' | wc -c)" -gt 1000 ] || fail "$1/mode0.bmp holds no finger"
}

run() { # program, arguments...
  if [ $windows = 1 ]; then
    # Wine's drive Z: is the root folder.
    WINEPATH="Z:$(printf '%s' "$sdk/bin" | tr / '\\')" WINEPREFIX="$build/wineprefix" \
      "$source_dir/cmake/wine-run.sh" "$@"
  else
    LD_LIBRARY_PATH="$sdk/lib${library_path_extra:-}" "$@"
  fi
}

# An example program as a tester runs it on the simulated scanner: on Linux
# the simulator's folder in LD_LIBRARY_PATH, on Windows the simulator's
# morva.dll copied beside the program (the application's folder is searched).
run_simulated() { # program, arguments...
  if [ $windows = 1 ]; then
    cp "$sdk/$simulator" "$(dirname "$1")/"
    run "$@"
  else
    library_path_extra=":$sdk/$(dirname "$simulator")" run "$@"
  fi
}

# Without the simulator chosen, a program finds no driver.
expect_no_driver() { # program
  local status=0
  run "$1" > "$work/nodriver-example.out" 2>&1 || status=$?
  [ $status != 0 ] || fail "$1 ran without a driver: the installed tree holds one where the library looks"
  grep -q 'ZelInit.*ZEL_FAILED' "$work/nodriver-example.out" \
    || { cat "$work/nodriver-example.out"; fail "$1 did not fail in ZelInit without the driver"; }
}

# find_package(Zel32)
cmake -S "$source_dir/examples" -B "$work/cmake" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$sdk" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} > "$work/cmake-configure.log" \
  || { cat "$work/cmake-configure.log"; fail "configuring the examples with find_package"; }
cmake --build "$work/cmake" -j 4 > "$work/cmake-build.log" || { cat "$work/cmake-build.log"; fail "building with find_package"; }
exe=""
[ $windows = 1 ] && exe=.exe
mkdir -p "$work/out-cmake"
expect_no_driver "$work/cmake/zel_info$exe"
run_simulated "$work/cmake/zel_info$exe" | tee "$work/info.txt"
grep -qF "library version $version_text" "$work/info.txt" || fail "zel_info does not report version $version_text"
grep -qF "built with the header of Zel32 $version_text ($major.$minor, build $build_number)" "$work/info.txt" \
  || fail "zel_info does not report the header's version $version_text"
run_simulated "$work/cmake/zel_capture_bitmaps$exe" "$work/out-cmake"
check_bitmaps "$work/out-cmake"

# pkg-config
pc_flags=$(PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" pkg-config --cflags --libs zel32)
mkdir -p "$work/pkg-config" "$work/out-pkg-config"
"$cc" -std=c99 -Wall -Wextra -o "$work/pkg-config/zel_capture_bitmaps$exe" "$source_dir/examples/capture_bitmaps.c" $pc_flags
expect_no_driver "$work/pkg-config/zel_capture_bitmaps$exe"
run_simulated "$work/pkg-config/zel_capture_bitmaps$exe" "$work/out-pkg-config"
check_bitmaps "$work/out-pkg-config"

if [ $windows = 1 ]; then
  # The import library in the Microsoft form links (and binds by name) too.
  mkdir -p "$work/msvc-lib" "$work/out-msvc-lib"
  "$cc" -std=c99 -o "$work/msvc-lib/zel_capture_bitmaps.exe" "$source_dir/examples/capture_bitmaps.c" -I"$sdk/include" "$sdk/lib/Zel32.lib"
  run_simulated "$work/msvc-lib/zel_capture_bitmaps.exe" "$work/out-msvc-lib"
  check_bitmaps "$work/out-msvc-lib"

  # The SDK archive holds the installed layout.
  cpack --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" || { cat "$work/cpack.log"; fail cpack; }
  archive=$work/package/Zel32-$version-win$bits.zip
  [ -f "$archive" ] || fail "no $archive"
  (cd "$work/package" && cmake -E tar xf "$archive")
  unpacked=$work/package/Zel32-$version-win$bits
  expect_files "$unpacked" "${library_files[@]}" "${tool_files[@]}"
  expect_absent "$unpacked" "$real_driver"
  grep -q 'simulator' "$unpacked/README.md" || fail "the archive's README does not say how to use the simulator"
fi

# zelcap finds its simulator itself with --simulator, from the moved tree.
zelcap=$sdk/${tool_files[0]}
run "$zelcap" --simulator info > "$work/simulator-info.out"
grep -Eq "driver library: .*moved.*simulator.(lib)?morva" "$work/simulator-info.out" \
  || { cat "$work/simulator-info.out"; fail "zelcap --simulator info does not name the simulator"; }
run "$zelcap" capture --simulator -o "$work/zelcap.bmp"
[ "$(wc -c < "$work/zelcap.bmp")" = 66358 ] || fail "zelcap capture --simulator wrote no bitmap of 66358 bytes"

# Another driver in the real driver's place (here the recording driver). On
# Linux the simulator still serves --simulator: the loader answers the
# library's load by name with the loaded simulator. On Windows the library
# loads the file beside it first, so zelcap refuses instead of quietly
# driving that one.
cp "$sdk/${tool_files[2]}" "$sdk/$real_driver"
set +e
run "$zelcap" --simulator info > "$work/shadow.out" 2> "$work/shadow.err"
status=$?
set -e
if [ $windows = 1 ]; then
  [ $status = 10 ] && grep -q "the library loads the driver beside it" "$work/shadow.err" \
    || { cat "$work/shadow.err"; fail "zelcap --simulator with another driver beside the library exited with $status"; }
else
  [ $status = 0 ] && grep -Eq "driver library: .*simulator/libmorva" "$work/shadow.out" \
    || { cat "$work/shadow.out" "$work/shadow.err"; fail "zelcap --simulator did not use the simulator over $real_driver"; }
fi
rm -f "$sdk/$real_driver"

# Without it, zelcap says that the driver is missing and where the library looked.
set +e
run "$zelcap" info > "$work/nodriver.out" 2> "$work/nodriver.err"
status=$?
set -e
[ $status = 10 ] || fail "zelcap info without the driver exited with $status, 10 expected"
grep -q "morva[.a-z]* was not found; the library looked in .*moved" "$work/nodriver.err" \
  || { cat "$work/nodriver.err"; fail "zelcap info does not say that the driver is missing"; }
cat "$work/nodriver.err"

if [ $windows = 1 ] && [ "$bits" = 64 ]; then
  # A 64-bit program with the 32-bit driver beside it: the library drives
  # the driver through bin/morva-host32.exe by itself.
  hosted=$work/hosted
  mkdir -p "$hosted/out"
  cp "$work/cmake/zel_capture_bitmaps.exe" "$sdk/bin/simulator32/morva.dll" "$hosted/"
  run "$hosted/zel_capture_bitmaps.exe" "$hosted/out" 2> "$hosted/capture.err" \
    || { cat "$hosted/capture.err"; fail "a 64-bit program captured nothing through the 32-bit simulator"; }
  check_bitmaps "$hosted/out"
  # A driver that ends its process at its third grab: the capture fails,
  # the library says how the host ended, the next capture starts a new host.
  "$cc" -std=c99 -Wall -Wextra -o "$hosted/crash_recovery.exe" "$source_dir/tests/install/crash_recovery.c" $pc_flags
  MORVA_SIM_FAULT_CRASH_GRAB=3 MORVA_SIM_PERIOD_MS=0 run "$hosted/crash_recovery.exe" > "$hosted/recovery.out" 2> "$hosted/recovery.err" \
    || { cat "$hosted/recovery.out" "$hosted/recovery.err"; fail "no frames again after the hosted driver's crash"; }
  grep -q "zel32: the driver host (process [0-9]*) ended with exit code 99 in Grab" "$hosted/recovery.err" \
    || { cat "$hosted/recovery.err"; fail "the library did not say how the host ended"; }
  cat "$hosted/recovery.out"
  # The 32-bit driver in the real driver's place: zelcap drives it through
  # the host, and names the host when it is missing.
  cp "$sdk/bin/simulator32/morva.dll" "$sdk/$real_driver"
  run "$zelcap" info > "$hosted/info.out" 2> "$hosted/info.err" \
    || { cat "$hosted/info.out" "$hosted/info.err"; fail "zelcap info through the driver host"; }
  mv "$sdk/bin/morva-host32.exe" "$hosted/"
  set +e
  run "$zelcap" info > "$hosted/nohost.out" 2> "$hosted/nohost.err"
  status=$?
  set -e
  mv "$hosted/morva-host32.exe" "$sdk/bin/"
  rm -f "$sdk/$real_driver"
  [ $status = 10 ] && grep -q "ZelInit answered 1 (ZEL_FAILED): the driver host .*morva-host32.exe is missing (the 32-bit sensor driver .*morva.dll runs in it" "$hosted/nohost.err" \
    || { cat "$hosted/nohost.err"; fail "zelcap info without the host exited with $status and did not name the host"; }
  cat "$hosted/nohost.err"
fi

echo "installed tree, packages and example programs: all checks passed"
