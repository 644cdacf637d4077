#!/usr/bin/env bash
# Sets up the machine, then builds and runs the whole test suite:
#   0. the C++ formatting (.clang-format);
#   1. every GoogleTest suite under AddressSanitizer + UndefinedBehaviorSanitizer
#      (benchmarks are compiled there too, not run);
#   2. the suites labelled "threads" again under ThreadSanitizer;
#   3. each libFuzzer target for a short time (FUZZ_SECONDS, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== format"
bash scripts/check_format.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-10}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

echo "== build: address,undefined"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DKYR_WERROR=ON -DKYR_SANITIZE=address,undefined -DKYR_BUILD_BENCH=ON >/dev/null
cmake --build build/asan -j "$jobs"
echo "== tests: address,undefined"
ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900

echo "== build: thread"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DKYR_WERROR=ON -DKYR_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$jobs" --target threaded_tests
echo "== tests: thread"
ctest --test-dir build/tsan -L threads -j "$jobs" --output-on-failure --timeout 900 --no-tests=error

echo "== build: fuzz targets (clang)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKYR_WERROR=ON -DKYR_BUILD_TESTS=OFF -DKYR_BUILD_FUZZ=ON >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
echo "== fuzz: ${fuzz_seconds}s each"
fuzz_failed=0
for target in $(find build/fuzz/fuzz -type f -name "*_fuzz" -perm -u+x | sort); do
  name=$(basename "$target")
  seeds="fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "${args[@]}" >"$work.log" 2>&1; then
    echo "fuzz $name: ok ($(grep -c . "$work.log") log lines)"
  else
    echo "fuzz $name: FAILED"; tail -n 60 "$work.log"; fuzz_failed=1
  fi
  rm -rf "$work" "$work.log"
done
[ "$fuzz_failed" = 0 ] || { echo "fuzzing found a failure"; exit 1; }
echo "all test stages passed"
