#!/usr/bin/env bash
# The installed tree as an application developer meets it: installs the
# build, checks the layout, moves the tree elsewhere (the packages must be
# relocatable), builds the example programs out of tree against it with
# find_package(Zel32) and with pkg-config (and, for Windows, with the
# Microsoft-style import library), runs them beside the installed simulated
# driver and checks the bitmaps they write. For Windows it also makes the
# SDK archive with cpack and checks its contents.
#
# usage: check_install.sh SOURCE BUILD WORK C_COMPILER GENERATOR [TOOLCHAIN]
set -euo pipefail
source_dir=$1 build=$2 work=$3 cc=$4 generator=$5 toolchain=${6:-}
windows=0
[ -n "$toolchain" ] && windows=1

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
  tool_files=(bin/zelcap.exe bin/morva.dll bin/recorder/morva.dll)
else
  library_files+=(lib/libZel32.so.1.14.0 lib/libZel32.so.1 lib/libZel32.so)
  tool_files=(bin/zelcap lib/libmorva.so lib/recorder/libmorva.so)
fi
expect_files "$work/sdk" "${library_files[@]}" "${tool_files[@]}"
expect_files "$work/library-only" "${library_files[@]}"
expect_absent "$work/library-only" "${tool_files[@]}"

if [ $windows = 1 ]; then
  # Stripped: no symbol table left in the shipped binaries.
  for f in bin/Zel32.dll bin/morva.dll bin/zelcap.exe bin/recorder/morva.dll; do
    i686-w64-mingw32-objdump -t "$work/sdk/$f" | grep -q 'SYMBOL TABLE:' \
      && i686-w64-mingw32-objdump -t "$work/sdk/$f" | grep -q '(sec' && fail "$f is not stripped"
  done
  cmp -s "$source_dir/library/zel32.def" "$work/sdk/lib/zel32.def" || fail "lib/zel32.def differs from the source"
else
  [ "$(readlink "$work/sdk/lib/libZel32.so")" = libZel32.so.1 ] || fail "libZel32.so does not point at libZel32.so.1"
  [ "$(readlink "$work/sdk/lib/libZel32.so.1")" = libZel32.so.1.14.0 ] || fail "libZel32.so.1 does not point at the library"
  readelf -d "$work/sdk/lib/libZel32.so.1.14.0" | grep -q 'Library soname: \[libZel32.so.1\]' || fail "SONAME is not libZel32.so.1"
fi
grep -q '^Version: 1.14.0$' "$work/sdk/lib/pkgconfig/zel32.pc" || fail "zel32.pc carries another version"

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
    LD_LIBRARY_PATH="$sdk/lib" "$@"
  fi
}

# find_package(Zel32)
cmake -S "$source_dir/examples" -B "$work/cmake" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$sdk" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} > "$work/cmake-configure.log" \
  || { cat "$work/cmake-configure.log"; fail "configuring the examples with find_package"; }
cmake --build "$work/cmake" -j 4 > "$work/cmake-build.log" || { cat "$work/cmake-build.log"; fail "building with find_package"; }
exe=""
[ $windows = 1 ] && exe=.exe
mkdir -p "$work/out-cmake"
run "$work/cmake/zel_info$exe" | tee "$work/info.txt"
grep -q 'library version 1.14.000' "$work/info.txt" || fail "zel_info does not report version 1.14.000"
grep -q 'built with the header of Zel32 1.14.000 (1.14, build 0)' "$work/info.txt" \
  || fail "zel_info does not report the header's version 1.14.000"
run "$work/cmake/zel_capture_bitmaps$exe" "$work/out-cmake"
check_bitmaps "$work/out-cmake"

# pkg-config
pc_flags=$(PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" pkg-config --cflags --libs zel32)
mkdir -p "$work/pkg-config" "$work/out-pkg-config"
"$cc" -std=c99 -Wall -Wextra -o "$work/pkg-config/zel_capture_bitmaps$exe" "$source_dir/examples/capture_bitmaps.c" $pc_flags
run "$work/pkg-config/zel_capture_bitmaps$exe" "$work/out-pkg-config"
check_bitmaps "$work/out-pkg-config"

if [ $windows = 1 ]; then
  # The import library in the Microsoft form links (and binds by name) too.
  mkdir -p "$work/msvc-lib" "$work/out-msvc-lib"
  "$cc" -std=c99 -o "$work/msvc-lib/zel_capture_bitmaps.exe" "$source_dir/examples/capture_bitmaps.c" -I"$sdk/include" "$sdk/lib/Zel32.lib"
  run "$work/msvc-lib/zel_capture_bitmaps.exe" "$work/out-msvc-lib"
  check_bitmaps "$work/out-msvc-lib"

  # The SDK archive holds the installed layout.
  cpack --config "$build/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" || { cat "$work/cpack.log"; fail cpack; }
  archive=$work/package/Zel32-1.14.0-win32.zip
  [ -f "$archive" ] || fail "no $archive"
  (cd "$work/package" && cmake -E tar xf "$archive")
  expect_files "$work/package/Zel32-1.14.0-win32" "${library_files[@]}" "${tool_files[@]}"
fi
# Without the driver, zelcap says so and where the library looked.
rm -f "$sdk/${tool_files[1]}"
set +e
run "$sdk/${tool_files[0]}" info > "$work/nodriver.out" 2> "$work/nodriver.err"
status=$?
set -e
[ $status = 10 ] || fail "zelcap info without the driver exited with $status, 10 expected"
grep -q "morva[.a-z]* was not found; the library looked in .*moved" "$work/nodriver.err" \
  || { cat "$work/nodriver.err"; fail "zelcap info does not say that the driver is missing"; }
cat "$work/nodriver.err"

echo "installed tree, packages and example programs: all checks passed"
