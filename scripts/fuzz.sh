#!/usr/bin/env bash
# Builds the libFuzzer targets (installing clang when missing), writes their
# starting inputs and runs each one for the given seconds (default 60), starting
# from the seeds, the saved findings in fuzz/regressions/<target>/ and what
# earlier runs found. Exits non-zero on any crash, leak, sanitizer report,
# property violation, input slower than 2 s or run above 1 GiB of memory.
# Seeds slower than half that limit are run once with 60 s and kept out of
# the open-ended run, so that one slow real file cannot end it at once.
# A failing input lands in build/fuzz/artifacts/; once fixed, copy it into
# fuzz/regressions/<target>/ so every test run replays it.
#
#   scripts/fuzz.sh [seconds] [target ...]
#   scripts/fuzz.sh --large [seconds] [target ...]
#   scripts/fuzz.sh --replay BUILD_DIR [target ...]
#   TESSRA_INFLATE=zlib scripts/fuzz.sh ...   (the gzip layer on zlib even where ISA-L is found)
#
# --large feeds inputs of up to 4 MB from the start (any_reader unless targets
# are named) with a 30 s timeout and a 2 GiB limit on memory, to reach the
# blow-ups the short inputs of a normal run cannot: what counts is memory far
# beyond what the input holds. Its corpus, logs and artifacts are kept apart.
#
# --replay runs each target once over its seeds and saved findings with the
# replay_<target> programs of a build made with TESSRA_BUILD_TESTS (no clang,
# no randomness): what scripts/test.sh does.
#
# Work folders: build/fuzz (binaries, seeds/, corpus/ kept between runs,
# artifacts/ with failing inputs, logs/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
corpus_dir="$root/../shared/corpus"

all_targets=()
for f in fuzz/*_fuzz.cpp; do t=$(basename "$f" _fuzz.cpp); all_targets+=("$t"); done

if [ "${1:-}" = --replay ]; then
  build=${2:?usage: scripts/fuzz.sh --replay BUILD_DIR [target ...]}
  shift 2
  targets=("${all_targets[@]}")
  [ $# -gt 0 ] && targets=("$@")
  rm -rf "$build/fuzz-seeds"
  if [ -d "$corpus_dir" ]; then
    "$build/fuzz_make_seeds" "$build/fuzz-seeds" "$corpus_dir" >/dev/null
  else
    "$build/fuzz_make_seeds" "$build/fuzz-seeds" >/dev/null
  fi
  failed=()
  for t in "${targets[@]}"; do
    # replay_zlib_<target>: the same program over the zlib-only gzip layer,
    # built beside the first when the build inflates with ISA-L.
    for program in "replay_$t" "replay_zlib_$t"; do
      [ "$program" = "replay_$t" ] || [ -x "$build/$program" ] || continue
      log="$build/fuzz-$program.log"
      # stdout closed: the MCEdit reader's notices are not wanted here.
      if "$build/$program" "$build/fuzz-seeds/$t" "fuzz/regressions/$t" >/dev/null 2>"$log"; then
        printf '%-26s %6s inputs  ok\n' "$program" "$(grep -c '^running ' "$log")"
      else
        printf '%-26s FAILED; end of %s:\n' "$program" "$log"
        grep -a -v '^running ' "$log" | tail -n 30
        grep -a '^running ' "$log" | tail -n 1
        failed+=("$program")
      fi
    done
  done
  [ ${#failed[@]} -eq 0 ]
  exit
fi

large=0
if [ "${1:-}" = --large ]; then large=1; shift; fi
seconds=${1:-60}
[ $# -gt 0 ] && shift
build=build/fuzz

targets=("${all_targets[@]}")
[ $large -eq 1 ] && targets=(any_reader)
[ $# -gt 0 ] && targets=("$@")

# Longest input per target: beyond each text limit for the state parsers,
# room for a few thousand blocks for the readers.
max_len_of() {
  [ $large -eq 1 ] && { echo 4194304; return; }
  case $1 in
    trq_reader) echo 16384 ;;
    block_state_parse) echo 4200 ;;
    block_state_update) echo 8500 ;;
    any_reader) echo 32768 ;;
    *) echo 65536 ;;
  esac
}

# --- a clang whose C++23 library support and libFuzzer work ---------------------
# Debian 12's default clang (14) and clang 16 cannot use <expected> from
# libstdc++ 12; clang 19 can.
probe_clang() {
  local cxx=$1 dir
  command -v "$cxx" >/dev/null || return 1
  dir=$(mktemp -d)
  printf '%s\n' '#include <expected>' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {' \
    '  std::expected<int, int> r = static_cast<int>(n); return r ? 0 : 1; }' >"$dir/probe.cpp"
  "$cxx" -std=c++23 -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1
  local ok=$?
  rm -rf "$dir"
  return $ok
}
find_clang() {
  for cxx in ${CXX_FUZZ:-} clang++-19 clang++-20 clang++-21 clang++-22 clang++; do
    if probe_clang "$cxx"; then echo "$cxx"; return 0; fi
  done
  return 1
}
if ! cxx=$(find_clang); then
  echo "installing clang 19 and its libFuzzer runtime from Debian"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang-19 libclang-rt-19-dev zlib1g-dev >/dev/null
  cxx=$(find_clang) || { echo "no clang with libFuzzer and C++23 <expected> found" >&2; exit 1; }
fi
py_missing=()
command -v cmake >/dev/null || py_missing+=(cmake)
command -v ninja >/dev/null || py_missing+=(ninja)
if [ ${#py_missing[@]} -gt 0 ]; then python3 -m pip install -q "${py_missing[@]}"; fi
echo "== fuzzing with $($cxx --version | head -n 1)"

# --- build and seeds --------------------------------------------------------------
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DTESSRA_FUZZ=ON -DTESSRA_INFLATE="${TESSRA_INFLATE:-auto}" >/dev/null
build_targets=(fuzz_make_seeds)
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j 2 --target "${build_targets[@]}"

rm -rf "$build/seeds"
if [ -d "$corpus_dir" ]; then
  "$build/fuzz/fuzz_make_seeds" "$build/seeds" "$corpus_dir"
else
  "$build/fuzz/fuzz_make_seeds" "$build/seeds"
fi

# --- runs -------------------------------------------------------------------------
mkdir -p "$build/artifacts" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=()
stat() { sed -n "s/^stat::$2: *//p" "$1" | tail -n 1; }
if [ $large -eq 1 ]; then
  run=large; limits=(-timeout=30 -rss_limit_mb=2048 -len_control=0)
else
  run=""; limits=(-timeout=2 -rss_limit_mb=1024)
fi
# Seeds slower than the per-input limit (large real files under the
# sanitizers) would end the run before it explores: each is run once on its
# own with the large timeout and left out of the open-ended run.
timeout_of() { printf '%s\n' "${limits[@]}" | sed -n 's/^-timeout=//p'; }
set_aside_slow_seeds() {
  local t=$1 name=$2 seeds="$build/seeds/$1" slow="$build/slow-seeds/$1" probe="$build/probe-$2"
  local len art sha f
  len=$(max_len_of "$t")
  rm -rf "$slow" "$probe"
  mkdir -p "$slow" "$probe"
  # -runs=0 executes the seeds and stops; a timeout names the (truncated) input.
  # Probed at half the limit: a seed near it passes the probe on a quiet
  # moment and then ends the open-ended run on a busy one.
  local half=$(( $(timeout_of) / 2 ))
  [ "$half" -ge 1 ] || half=1
  while ! "$build/fuzz/fuzz_$t" -runs=0 -timeout="$half" "${limits[@]:1}" -max_len="$len" -close_fd_mask=1 \
      -artifact_prefix="$probe/" "$seeds" >"$probe/log" 2>&1; do
    art=$(ls "$probe"/timeout-* 2>/dev/null | head -n 1 || true)
    [ -n "$art" ] || break  # another failure: the run below reports it
    sha=$(basename "$art"); sha=${sha#timeout-}
    rm -f "$art"
    local moved=0
    for f in "$seeds"/*; do
      if [ "$(head -c "$len" "$f" | sha1sum | cut -d' ' -f1)" = "$sha" ]; then
        mv "$f" "$slow/"; moved=1; break
      fi
    done
    [ $moved -eq 1 ] || break
  done
  rm -rf "$probe"
  [ -n "$(ls -A "$slow")" ] || return 0
  echo "$t: $(ls "$slow" | wc -l) seed(s) over half the $(timeout_of) s limit, run once with 60 s: $(ls "$slow" | tr '\n' ' ')"
  "$build/fuzz/fuzz_$t" -runs=0 -timeout=60 "${limits[@]:1}" -max_len="$len" -close_fd_mask=1 \
    -artifact_prefix="$build/artifacts/$name-slow-" "$slow" >"$build/logs/$name-slow.log" 2>&1
}

printf '%-20s %12s %10s %12s  %s\n' target executions exec/s "peak rss MB" result
for t in "${targets[@]}"; do
  name=$t${run:+-$run}
  log="$build/logs/$name.log"
  mkdir -p "$build/corpus${run:+-$run}/$t"
  if ! set_aside_slow_seeds "$t" "$name"; then
    failed+=("$name-slow")
    printf '%-20s %12s %10s %12s  %s\n' "$t (slow seeds)" - - - "FAILED"
  fi
  set +e
  # -close_fd_mask=1 silences the progress lines the MCEdit reader prints.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" "${limits[@]}" \
    -max_len="$(max_len_of "$t")" -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$build/corpus${run:+-$run}/$t" "$build/seeds/$t" \
    $([ -d "fuzz/regressions/$t" ] && echo "fuzz/regressions/$t") >"$log" 2>&1
  rc=$?
  set -e
  result=ok
  if [ $rc -ne 0 ]; then result="FAILED (exit $rc)"; failed+=("$name"); fi
  printf '%-20s %12s %10s %12s  %s\n' "$t" "$(stat "$log" number_of_executed_units)" \
    "$(stat "$log" average_exec_per_sec)" "$(stat "$log" peak_rss_mb)" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "== $t failed; end of $build/logs/$t.log:"
    grep -a -v -E '^#[0-9]+' "$build/logs/$t.log" | tail -n 40
  done
  echo "failing inputs are in $build/artifacts/" >&2
  exit 1
fi
