#!/usr/bin/env bash
# Sets up the machine, builds the release library and runs it on a
# generated example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKYR_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
mkdir -p build/example
# A short 5.1 E-AC-3 stream made by ffmpeg; the library measures its frames.
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=2" \
  -filter_complex "[0]pan=5.1|c0=c0|c1=c0|c2=c0|c3=0.1*c0|c4=c0|c5=c0" -c:a eac3 -b:a 640k \
  -f eac3 build/example/example.eac3
/usr/bin/python3 scripts/frame_summary.py build/release/libkyr_core.so build/example/example.eac3
