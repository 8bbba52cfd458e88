#!/usr/bin/env bash
# Installs the Debian packages that the builds and tests need, only those
# that are missing. Needs root (or sudo) when anything is missing.
set -euo pipefail

# clang and libclang-rt-dev: the libFuzzer targets. libboost-dev: zelcap serve
# (Boost.Beast and Asio, headers only, in every build); chromium,
# chromium-driver and python3-selenium: its tests in a real browser. python3-numpy, python3-pytest, python3-pil, python3-setuptools,
# python3-pip, python3-venv: the Python binding's tests and its offline install.
# g++-mingw-w64-x86-64-posix and wine64: the x64 Windows build and its tests.
# libopenjp2-7-dev: lossless JPEG 2000 files and records on the host;
# libopenjp2-tools: opj_decompress, the independent decoder of their tests.
# libfprint-2-2, gir1.2-fprint-2.0, python3-gi: a real matcher judging the
# simulated fingers (tests/matcher, scripts/matcher-eval.sh).
# llvm brings llvm-dlltool (the import library for Microsoft's linker),
# zlib1g-dev and libz-mingw-w64-dev the zlib of zelcap's PNG files in the two
# builds.
packages=(cmake ninja-build g++ make pkg-config libgtest-dev googletest libbenchmark-dev zlib1g-dev python3
          libopenjp2-7-dev libopenjp2-tools libfprint-2-2 gir1.2-fprint-2.0 python3-gi
          clang libclang-rt-dev
          libboost-dev chromium chromium-driver python3-selenium
          python3-numpy python3-pytest python3-pil python3-setuptools python3-pip python3-venv
          g++-mingw-w64-i686 binutils-mingw-w64-i686 libz-mingw-w64-dev llvm wine wine32:i386
          g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64)
# --host-only: what scripts/capture.sh needs (host library, simulator, zelcap).
[ "${1:-}" = "--host-only" ] && packages=(cmake ninja-build g++ zlib1g-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
