#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine (run as root).
# Only missing packages are installed.  The list below is the one place that
# names them; scripts/check_deps.py checks everything the repository uses
# against it.
#
#   setup.sh          install what is missing, then make the default HRTF cache
#   setup.sh --list   print the package list and change nothing
set -euo pipefail

packages=(
  # building, testing, benchmarks, fuzzing, formatting
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev lld libgtest-dev libbenchmark-dev
  # the system runs ffmpeg; tests read products with ffprobe and sox
  ffmpeg sox
  # fixture generators, writers and reference models; h5dump for the HDF5 tests
  python3 python3-numpy python3-scipy python3-h5py hdf5-tools
  # the locale sources from which tests compile a comma-decimal locale
  locales
  # benchmark peers only (never linked into the library)
  zlib1g-dev libfftw3-dev
  # archive fixtures and checks
  unzip zip
)
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The compiled HRTF cache that kyr_cli finds by default beside
# build/release/cli/kyr_cli, so that `--binaural` needs no HRTF option.  Not
# fatal: binaural output can still be given a cache explicitly.
bash "$(dirname "$0")/setup_hrtf_cache.sh" || echo "[setup] warning: the compiled HRTF cache could not be made (see above)" >&2
