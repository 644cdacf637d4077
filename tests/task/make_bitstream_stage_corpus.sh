#!/bin/sh
# Writes the seed corpus of the bitstream_stage fuzzer: short synthetic JOC
# programmes (7-channel cores need no encoder), each prefixed with the byte
# that selects the stream configuration the fuzzer assumes.
# Usage: make_bitstream_stage_corpus.sh FUZZ_CORPUS_DIR
set -e
out="$1/bitstream_stage"
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
for entry in "1 lfe 3" "2 bed 2" "4 bed_only 2"; do
    set -- $entry
    /usr/bin/python3 "$here/../tools/make_joc_programme.py" --out-dir "$tmp" --name p --config "$1" \
        --programme "$2" --frames "$3" --objects 3 >/dev/null
    # Selector byte: configuration c is chosen by (c + 1) modulo 6.
    printf "\\$(printf '%03o' $(($1 + 1)))" > "$out/config$1_$2"
    cat "$tmp/p.ec3" >> "$out/config$1_$2"
done
# The same stream assumed to carry no configuration, and cut short.
printf '\000' > "$out/no_config"
cat "$tmp/p.ec3" >> "$out/no_config"
head -c 700 "$out/config1_lfe" > "$out/truncated"
