#!/usr/bin/env bash
# Runs the array: builds if needed, makes a default box (./box, four 2 GiB disks) if there is none,
# and powers it in the foreground. Ctrl-C stops the array in order.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
box=${KOV_BOX:-$root/box}

if ! command -v cmake >/dev/null 2>&1 || ! command -v ninja >/dev/null 2>&1; then
  echo "run.sh: cmake and ninja are needed; scripts/test.sh installs them" >&2
  exit 1
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kovd kov kovbox

if [[ ! -d $box ]]; then
  build/kovbox create "$box" --disks 4 --size 2G
fi
export KOV_BOX=$box
exec build/kovbox run "$box"
