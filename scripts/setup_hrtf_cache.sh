#!/usr/bin/env bash
# Puts a compiled HRTF cache where kyr_cli looks for one by default (the
# folder output/hrtf-cache beside the program), so that
# `kyr_cli programme.ec3 --binaural` needs no HRTF option.  The cache is
# fitted from the measured set that Debian's libmysofa1 package ships (see
# scripts/make_hrtf_cache.py; an analytic head model stands in when the
# package cannot be had).  A folder that already holds a .kyrhrtf is left as
# it is: kyr_cli refuses to choose between two.
#
#   setup_hrtf_cache.sh [BUILD_DIR ...]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[[ ${#dirs[@]} -gt 0 ]] || dirs=(build/release)
for build_dir in "${dirs[@]}"; do
  folder=$build_dir/cli/output/hrtf-cache
  mkdir -p "$folder"
  if compgen -G "$folder/*.kyrhrtf" >/dev/null; then
    echo "[hrtf] $folder already holds a compiled HRTF cache"
    continue
  fi
  /usr/bin/python3 scripts/make_hrtf_cache.py "$folder/measured.kyrhrtf"
  echo "[hrtf] compiled HRTF cache: $folder/measured.kyrhrtf"
done
