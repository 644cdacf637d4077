#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite:
#   0. that everything the repository's scripts, tools and tests use comes
#      from a package of the set-up's list (scripts/check_deps.py), and the
#      C++ formatting (.clang-format);
#   1. one clang build under AddressSanitizer + UndefinedBehaviorSanitizer
#      holding every GoogleTest program, the benchmarks (compiled, not run)
#      and the libFuzzer targets (the library carries the fuzzer's coverage
#      instrumentation);
#   2. every GoogleTest program of that build;
#   3. each libFuzzer target for a short time (FUZZ_SECONDS, default 10),
#      with the options of the file beside it (<target>.options);
#   4. the programs labelled "threads" again under ThreadSanitizer, built
#      with GCC, which also keeps the library warning-free for GCC.
# Test programs are compiled at -O0 -g1 with GoogleTest's header precompiled
# (the library keeps -O1 -g and every sanitizer), and each program is one
# ctest test, so a suite's generated fixtures are made once per program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Prints a stage title with the time and the processor time (user, system)
# of all finished commands so far; "times" must run in this shell itself.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
stage() {
  times >"$times_file"
  echo "== $* [${SECONDS}s, cpu so far: $(tail -n 1 "$times_file")]"
}

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-10}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKYR_WERROR=ON
        -DKYR_TEST_FLAGS="-O0;-g1" -DKYR_CTEST_MODE=program)

stage "dependencies"
/usr/bin/python3 scripts/check_deps.py

stage "format"
bash scripts/check_format.sh

stage "build: address,undefined (clang; tests, benchmarks, fuzz targets)"
CC=clang CXX=clang++ cmake -S . -B build/ci-asan "${common[@]}" -DKYR_SANITIZE=address,undefined \
  -DKYR_BUILD_BENCH=ON -DKYR_BUILD_FUZZ=ON -DKYR_TEST_PCH=ON \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld >/dev/null
cmake --build build/ci-asan -j "$jobs"

stage "tests: address,undefined"
# Twice the processors: many tests wait on python3 and ffmpeg children.
ctest --test-dir build/ci-asan -j $((2 * jobs)) --output-on-failure --timeout 1500 --no-tests=error

stage "fuzz: ${fuzz_seconds}s each, ${jobs} at a time"
fuzz_one() {
  local target=$1 name seeds work
  name=$(basename "$target")
  seeds="fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  local args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  # Options beside the program (such as -max_len for parsers of large files).
  local options=()
  [ -f "$target.options" ] && read -r -a options <"$target.options"
  args=("${options[@]}" "${args[@]}")
  local status=0
  if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "${args[@]}" >"$work.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -c . "$work.log") log lines)"
  else
    # One block per failure, written at once so parallel runs do not mix.
    echo "fuzz $name: FAILED"$'\n'"$(tail -n 60 "$work.log")"
    status=1
  fi
  rm -rf "$work" "$work.log"
  return "$status"
}
export -f fuzz_one
export fuzz_seconds
mapfile -t targets < <(find build/ci-asan/fuzz -type f -name "*_fuzz" -perm -u+x | sort)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {} ||
  { echo "fuzzing found a failure"; exit 1; }

stage "build: thread (gcc; programs labelled threads)"
CC=gcc CXX=g++ cmake -S . -B build/ci-tsan "${common[@]}" -DKYR_SANITIZE=thread >/dev/null
cmake --build build/ci-tsan -j "$jobs" --target threaded_tests

stage "tests: thread"
ctest --test-dir build/ci-tsan -L threads -j "$jobs" --output-on-failure --timeout 1500 --no-tests=error

stage "all test stages passed"
