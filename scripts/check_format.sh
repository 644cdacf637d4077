#!/usr/bin/env bash
# Checks that every C++ file git knows is formatted as .clang-format says;
# lists the files that are not and fails.  With --fix, formats them.
# Files go to clang-format in batches, one batch per processor at a time:
# starting clang-format costs more than formatting a typical file.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
list() { git ls-files -z --cached --others --exclude-standard '*.cpp' '*.h'; }
count=$(list | tr -cd '\0' | wc -c)
if [ "${1:-}" = "--fix" ]; then
  list | xargs -0 -r -n 32 -P "$jobs" clang-format -i
  exit 0
fi
# A file that differs from its formatting gets "FILE:LINE:COL: error: ..."
# lines; the batch's exit status alone would not say which file.
report=$(list | xargs -0 -r -n 32 -P "$jobs" clang-format --dry-run --Werror 2>&1 || true)
mapfile -t bad < <(printf '%s\n' "$report" | sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: .*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  echo "not formatted (run scripts/check_format.sh --fix):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
if printf '%s\n' "$report" | grep -q .; then
  echo "clang-format failed:"; printf '%s\n' "$report"; exit 1
fi
echo "format: $count files ok"
