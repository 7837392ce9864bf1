#!/usr/bin/env bash
# Checks that every C++ file in the repository is formatted as .clang-format describes, and names
# the ones that are not. With --fix it formats them instead.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

fix=0
[[ ${1:-} == --fix ]] && fix=1

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if (( fix )); then
  clang-format -i "${files[@]}"
  exit 0
fi
# clang-format names each file that differs in its diagnostics ("FILE:LINE:COL: error: ...").
mapfile -t drift < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 32 -P "$(nproc)" clang-format --dry-run --Werror 2>&1 >/dev/null |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if (( ${#drift[@]} != 0 )); then
  echo "format-check: ${#drift[@]} file(s) differ from .clang-format (scripts/format-check.sh --fix formats them):" >&2
  printf '  %s\n' "${drift[@]}" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
