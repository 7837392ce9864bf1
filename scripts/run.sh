#!/usr/bin/env bash
# Runs the array: builds if needed, makes a default box (./box, four sparse 2 GiB disks) if there
# is none, and powers it in the foreground with `kovbox run`. Ctrl-C stops the array in order and
# exits 0. KOV_BOX names another box; KOV_BUILD_DIR another build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
box=${KOV_BOX:-$root/box}
build=${KOV_BUILD_DIR:-$root/build}

if ! command -v cmake >/dev/null 2>&1 || ! command -v ninja >/dev/null 2>&1; then
  echo "run.sh: cmake and ninja are needed; scripts/test.sh installs them" >&2
  exit 1
fi
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target kovd kov kovbox >/dev/null

if [[ ! -e $box ]]; then
  "$build/kovbox" create "$box" --disks 4 --size 2G
fi
export KOV_BOX=$box
exec "$build/kovbox" run "$box"
