#!/usr/bin/env bash
# Builds the core and its C++ tests for 64-bit Windows with Debian's MinGW-w64
# cross compiler (cmake/mingw-w64.cmake; zlib inflates, as ISA-L has no MinGW
# package) and runs the tests under wine. What it checks and what it cannot
# (MSVC, the Python module) is in docs/development.md. Not part of
# scripts/test.sh: a first run takes several minutes.
#
#   scripts/cross_check_windows.sh [build folder] [gtest filter]
#
# The build folder defaults to build/mingw; the filter (GoogleTest's
# --gtest_filter) to every test; JOBS sets the build's parallel jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/mingw}
filter=${2:-*}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
prefix=/usr/x86_64-w64-mingw32
started=$SECONDS

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
[ -f $prefix/include/zlib.h ] || missing+=(libz-mingw-w64-dev)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v wine >/dev/null || missing+=(wine wine64)
command -v ninja >/dev/null || missing+=(ninja-build)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Tests are listed when they run, not at build time: discovery would have to
# start each program under wine. zlib's static library, so the programs need
# no DLL beside them.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1" -DTESSRA_INFLATE=zlib \
  -DTESSRA_BUILD_TESTS=ON -DTESSRA_GTEST_SOURCE_DIR=/usr/src/googletest \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  -DZLIB_INCLUDE_DIR=$prefix/include -DZLIB_LIBRARY=$prefix/lib/libz.a -Wno-dev >/dev/null
cmake --build "$build" -j "$jobs" --target tessra_core tessra_core_tests
built=$SECONDS

# A wine prefix of the build's own, made on the first run; from the tree, so
# the corpus' absolute path resolves on wine's drive for /.
export WINEPREFIX="$root/$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rc=0
# Bounded: a hang fails the check (exit 124) instead of holding it.
timeout 900 wine "$build/tessra_core_tests.exe" --gtest_brief=1 "--gtest_filter=$filter" || rc=$?
wineserver -k 2>/dev/null || true
echo "cross check: build $((built - started)) s, tests under wine $((SECONDS - built)) s, exit $rc"
exit $rc
