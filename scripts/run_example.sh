#!/usr/bin/env bash
# Sets up the machine, builds the release library and kyr_cli, puts a
# compiled HRTF cache where kyr_cli looks for one by default
# (scripts/setup_hrtf_cache.sh, through make_demo.sh), then generates a demo E-AC-3 JOC programme
# of about 20 s with moving objects and converts it to an ADM BWF master, a
# 5.1.4 speaker WAV and a binaural WAV (scripts/make_demo.sh), printing the
# reports and where the files are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
# make_demo.sh makes the compiled HRTF cache beside kyr_cli when there is none
# (scripts/setup_hrtf_cache.sh) and says what to do when it cannot.
BUILD_DIR=$build_dir bash scripts/make_demo.sh
