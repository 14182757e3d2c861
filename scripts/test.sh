#!/usr/bin/env bash
# The one test command: installs what the tests need, builds, runs the C++ tests
# (plain and under ASan/UBSan) and the Python tests. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# --- dependencies -------------------------------------------------------------
apt_missing=()
[ -f /usr/include/gtest/gtest.h ] || apt_missing+=(libgtest-dev)
[ -f /usr/include/zlib.h ] || apt_missing+=(zlib1g-dev)
command -v g++ >/dev/null || apt_missing+=(g++)
if [ ${#apt_missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${apt_missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${apt_missing[@]}"
fi
py_missing=()
python3 -c 'import cmake' 2>/dev/null || command -v cmake >/dev/null || py_missing+=(cmake)
command -v ninja >/dev/null || py_missing+=(ninja)
python3 -c 'import pytest' 2>/dev/null || py_missing+=(pytest)
python3 -c 'import numpy' 2>/dev/null || py_missing+=(numpy)
python3 -c 'import scikit_build_core' 2>/dev/null || py_missing+=(scikit-build-core)
if [ ${#py_missing[@]} -gt 0 ]; then
  echo "installing Python packages: ${py_missing[*]}"
  python3 -m pip install -q "${py_missing[@]}"
fi

# --- C++ tests ------------------------------------------------------------------
run_cxx() {  # $1 build dir, rest: extra cmake args
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}
echo "== C++ tests"
run_cxx build/test
echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_cxx build/asan -DTESSRA_SANITIZE=ON

# --- fuzzing --------------------------------------------------------------------
# A short run of every fuzz target catches regressions; scripts/fuzz.sh installs
# clang when missing. Longer runs: scripts/fuzz.sh 600.
echo "== Fuzz targets, 10 s each"
scripts/fuzz.sh 10

# --- Python tests ---------------------------------------------------------------
if ls python_bindings/src/*.cpp >/dev/null 2>&1; then
  echo "== Python tests"
  python3 -m pip install -q --no-build-isolation . 2>&1 | tail -n 20
  # Run from the tests folder so the installed module, not the source tree, is imported.
  (cd python_bindings/tests && python3 -m pytest -q -p no:cacheprovider .)
fi
