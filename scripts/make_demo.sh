#!/usr/bin/env bash
# Generates a demo programme (about 20 s of E-AC-3 JOC: a 5.1 core of tones
# encoded by ffmpeg, six objects circling the room, an LFE bed and a trim
# element) and converts it with kyr_cli to a 25-channel ADM BWF master, a
# speaker-layout WAV and a binaural WAV.
#
# Needs a built release tree (scripts/run_example.sh makes one).  Settings:
#   BUILD_DIR  the release build folder (default build/release)
#   DEMO_DIR   where the files go (default build/example)
#   DEMO_SECONDS  programme length (default 20)
#   DEMO_SPEAKER_LAYOUT  layout of the speaker render (default 5.1.4)
#   DEMO_HRTF  a compiled HRTF cache (.kyrhrtf) for the binaural render
#              (default: the one kyr_cli finds beside it, made on first use
#              by scripts/setup_hrtf_cache.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build/release}
demo_dir=${DEMO_DIR:-build/example}
seconds=${DEMO_SECONDS:-20}
layout=${DEMO_SPEAKER_LAYOUT:-5.1.4}
cli=$build_dir/cli/kyr_cli
if [[ ! -x $cli ]]; then
  echo "make_demo: $cli not found; build the release tree first (bash scripts/run_example.sh)" >&2
  exit 1
fi
mkdir -p "$demo_dir"
demo_dir=$(cd "$demo_dir" && pwd)

echo "== generating the demo programme ($seconds s)"
/usr/bin/python3 tests/tools/make_joc_programme.py --out-dir "$demo_dir" --name demo \
  --seconds "$seconds" --objects 6 --period 10 --container m4a
/usr/bin/python3 scripts/frame_summary.py "$build_dir/libkyr_core.so" "$demo_dir/demo.ec3"

echo
echo "== converting to an ADM BWF master"
"$cli" --print-metadata summary --progress-every 200 --output "$demo_dir/demo.adm.wav" "$demo_dir/demo.m4a"
products=("ADM BWF master: $demo_dir/demo.adm.wav" "  its report: $demo_dir/demo.adm.wav.report.json")

echo
echo "== speaker render ($layout)"
speaker_out=$demo_dir/demo.$layout.wav
"$cli" --speaker-layout "$layout" --speaker-output "$speaker_out" --clip-action float32 --progress-every 200 \
  "$demo_dir/demo.m4a"
products+=("speaker WAV ($layout): $speaker_out" "  its report: $speaker_out.report.json")

echo
echo "== binaural render"
binaural_out=$demo_dir/demo.binaural.wav
hrtf_option=()
missing=""
if [[ -n ${DEMO_HRTF:-} ]]; then
  hrtf_option=(--compiled-hrtf-cache "$DEMO_HRTF")
elif ! bash scripts/setup_hrtf_cache.sh "$build_dir"; then
  # kyr_cli's own default is the cache in output/hrtf-cache beside it; the
  # lines above say why there is none and how to make one.
  missing="binaural WAV: not made (no compiled HRTF cache; see the [hrtf] lines above)"
fi
if [[ -z $missing ]]; then
  "$cli" --binaural "${hrtf_option[@]}" --binaural-output "$binaural_out" --clip-action float32 \
    --progress-every 200 "$demo_dir/demo.m4a"
  products+=("binaural WAV: $binaural_out" "  its report: $binaural_out.report.json")
fi

echo
echo "== files"
echo "demo programme: $demo_dir/demo.m4a (elementary stream $demo_dir/demo.ec3)"
echo "scene description: $demo_dir/demo.scene.json"
for line in "${products[@]}"; do
  echo "$line"
done
if [[ -n $missing ]]; then
  echo "$missing" >&2
  exit 1
fi
