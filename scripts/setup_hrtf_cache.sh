#!/usr/bin/env bash
# Puts a compiled HRTF cache where kyr_cli looks for one by default (the
# folder output/hrtf-cache beside the program), so that
# `kyr_cli programme.ec3 --binaural` needs no HRTF option.  The cache is
# fitted from the measured set that Debian's libmysofa1 package ships (see
# scripts/make_hrtf_cache.py; an analytic head model stands in, and it says
# so, when the package cannot be had).  A folder that already holds a
# .kyrhrtf is left as it is: kyr_cli refuses to choose between two.
#
#   setup_hrtf_cache.sh [BUILD_DIR ...]   (default build/release)
#
# Exits 1, saying what failed and what the user can do, when a cache could
# not be made.
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[[ ${#dirs[@]} -gt 0 ]] || dirs=(build/release)
status=0
for build_dir in "${dirs[@]}"; do
  folder=$build_dir/cli/output/hrtf-cache
  mkdir -p "$folder"
  if compgen -G "$folder/*.kyrhrtf" >/dev/null; then
    echo "[hrtf] $folder already holds a compiled HRTF cache"
    continue
  fi
  if /usr/bin/python3 scripts/make_hrtf_cache.py "$folder/measured.kyrhrtf"; then
    echo "[hrtf] compiled HRTF cache: $folder/measured.kyrhrtf"
  else
    cat >&2 <<TEXT
[hrtf] could not make the compiled HRTF cache $folder/measured.kyrhrtf:
[hrtf] scripts/make_hrtf_cache.py failed (its messages are above).  Binaural
[hrtf] output needs a cache or a personalized headphone model.  Make the
[hrtf] cache by hand once the cause is mended (--analytic needs no download):
[hrtf]   /usr/bin/python3 scripts/make_hrtf_cache.py --analytic $folder/measured.kyrhrtf
[hrtf] or give kyr_cli one: --compiled-hrtf-cache FILE, or --personalized-headphone MODEL.
TEXT
    status=1
  fi
done
exit "$status"
