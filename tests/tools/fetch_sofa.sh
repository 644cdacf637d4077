#!/usr/bin/env bash
# Prints the path of a real SOFA HRTF file: the data file that Debian's
# libmysofa1 package ships (only the data file is used; the package's library
# is never loaded).  The file is kept in a cache folder
# (KYR_TEST_CACHE, default ~/.cache/kyr) after the first fetch.  Exits
# non-zero with a reason on standard error when it cannot be had.
set -euo pipefail
cache="${KYR_TEST_CACHE:-${HOME:-/tmp}/.cache/kyr}/sofa"
name=MIT_KEMAR_normal_pinna.sofa
if [ -s "$cache/$name" ]; then
  echo "$cache/$name"
  exit 0
fi
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null || { echo "apt-get/dpkg-deb missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download writes into the current folder; as root it may warn that
# the sandbox user cannot reach it, which is harmless.
(cd "$work" && apt-get download -q libmysofa1 >/dev/null 2>"$work/apt.log") ||
  { echo "apt-get download libmysofa1 failed: $(tail -n 1 "$work/apt.log")" >&2; exit 1; }
dpkg-deb -x "$work"/libmysofa1_*.deb "$work/x"
found=$(find "$work/x" -type f -name '*.sofa' | head -n 1)
[ -n "$found" ] || { echo "no .sofa file in libmysofa1" >&2; exit 1; }
mkdir -p "$cache"
cp "$found" "$cache/$name.tmp"
mv "$cache/$name.tmp" "$cache/$name"
echo "$cache/$name"
