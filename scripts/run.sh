#!/usr/bin/env bash
# Runs the array: installs what the build and the README's NBD tools need on a fresh Debian machine
# (scripts/setup.sh), builds if needed (the tests only where their packages are there), makes a default box (./box, four sparse 32 GiB disks) if there is none, and
# powers it in the foreground with `kovbox run`. Ctrl-C stops the array in order and exits 0.
# KOV_BOX names another box; KOV_BUILD_DIR another build directory. KOV_SETUP_DRY_RUN=1 only says
# what the set-up would install, and stops there.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
box=${KOV_BOX:-$root/box}
build=${KOV_BUILD_DIR:-$root/build}

# shellcheck source=scripts/setup.sh
source "$root/scripts/setup.sh"
kov_setup run
if [[ ${KOV_SETUP_DRY_RUN:-0} == 1 ]]; then
  exit 0
fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
echo "run.sh: building kovd, kov and kovbox in $build"
cmake --build "$build" --target kovd kov kovbox

if [[ ! -e $box ]]; then
  "$build/kovbox" create "$box" --disks 4 --size 32G
fi
export KOV_BOX=$box
exec "$build/kovbox" run "$box"
