#!/usr/bin/env bash
# Generates a demo programme (about 20 s of E-AC-3 JOC: a 5.1 core of tones
# encoded by ffmpeg, six objects circling the room, an LFE bed and a trim
# element) and converts it with kyr_cli to a 25-channel ADM BWF master.
# Speaker and binaural renders follow when this build has them.
#
# Needs a built release tree (scripts/run_example.sh makes one).  Settings:
#   BUILD_DIR  the release build folder (default build/release)
#   DEMO_DIR   where the files go (default build/example)
#   DEMO_SECONDS  programme length (default 20)
#   DEMO_SPEAKER_LAYOUT  layout of the speaker render (default 5.1.4)
#   DEMO_HRTF  a compiled HRTF cache (.kyrhrtf) for the binaural render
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

# The other products, when this build renders them.  A render the build does
# not offer is skipped; any other failure stops the script.
optional_render() {
  local what=$1 report=$2
  shift 2
  local rc=0 log
  log=$(mktemp)
  "$cli" "$@" >"$log" 2>&1 || rc=$?
  if [[ $rc -ne 0 && -f $report ]] && grep -q '"error_code": 31,' "$report"; then
    rm -f "$log" "$report"
    echo "make_demo: the $what is not available in this build (KYR_ERR_NOT_SUPPORTED); skipped"
    return 1
  fi
  cat "$log"
  rm -f "$log"
  if [[ $rc -ne 0 ]]; then
    echo "make_demo: the $what failed (exit status $rc)" >&2
    exit "$rc"
  fi
}

echo
echo "== speaker render ($layout)"
speaker_out=$demo_dir/demo.$layout.wav
if optional_render "speaker render" "$speaker_out.report.json" --speaker-layout "$layout" \
    --speaker-output "$speaker_out" --clip-action float32 "$demo_dir/demo.m4a"; then
  products+=("speaker WAV ($layout): $speaker_out")
fi

echo
echo "== binaural render"
if [[ -n ${DEMO_HRTF:-} ]]; then
  binaural_out=$demo_dir/demo.binaural.wav
  if optional_render "binaural render" "$binaural_out.report.json" --binaural \
      --compiled-hrtf-cache "$DEMO_HRTF" --binaural-output "$binaural_out" --clip-action float32 \
      "$demo_dir/demo.m4a"; then
    products+=("binaural WAV: $binaural_out")
  fi
else
  echo "make_demo: no HRTF input (set DEMO_HRTF to a .kyrhrtf compiled HRTF cache); binaural render skipped"
fi

echo
echo "== files"
echo "demo programme: $demo_dir/demo.m4a (elementary stream $demo_dir/demo.ec3)"
echo "scene description: $demo_dir/demo.scene.json"
for line in "${products[@]}"; do
  echo "$line"
done
