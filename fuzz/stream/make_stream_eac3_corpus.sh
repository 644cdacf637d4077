#!/bin/sh
# Writes the seed corpus of the stream_eac3 fuzzer: short synthetic JOC
# programmes (7-channel cores need no encoder) behind the four steering
# bytes (piece size, PCM frames per piece, core channels, pull/reset flags).
# Usage: make_stream_eac3_corpus.sh FUZZ_CORPUS_DIR
set -e
out="$1/stream_eac3"
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
for entry in "1 lfe 2 \\377\\100\\001\\001" "2 bed 2 \\020\\020\\001\\003" "4 bed_only 2 \\000\\377\\001\\000"; do
    set -- $entry
    /usr/bin/python3 "$here/../../tests/tools/make_joc_programme.py" --out-dir "$tmp" --name p --config "$1" \
        --programme "$2" --frames "$3" --objects 3 >/dev/null
    printf "$4" > "$out/config$1_$2"
    cat "$tmp/p.ec3" >> "$out/config$1_$2"
done
