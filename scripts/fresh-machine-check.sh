#!/usr/bin/env bash
# Runs scripts/run.sh as on a machine without the tests' packages: in a private mount namespace
# GoogleTest, GoogleMock and Google Benchmark are hidden, the build goes to a new folder and the
# box is new. Checks that run.sh configures and builds without them, powers the array, and that
# nbdinfo lists lun0 on the box; then stops the array. Needs root (unshare). Takes a few minutes
# (a whole build). Exits 0 when all of that holds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ ${KOV_FRESH_INSIDE:-0} != 1 ]]; then
  exec unshare --mount --propagation private env KOV_FRESH_INSIDE=1 bash "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
empty=$work/empty
mkdir -p "$empty"
for hidden in /usr/include/gtest /usr/include/gmock /usr/include/benchmark \
  /usr/lib/x86_64-linux-gnu/cmake/GTest /usr/lib/x86_64-linux-gnu/cmake/benchmark \
  /usr/share/cmake-*/Modules/FindGTest.cmake; do
  if [[ -d $hidden ]]; then
    mount --bind "$empty" "$hidden"
  elif [[ -f $hidden ]]; then
    mount --bind /dev/null "$hidden"
  fi
done
for lib in /usr/lib/x86_64-linux-gnu/libgtest* /usr/lib/x86_64-linux-gnu/libgmock*; do
  [[ -e $lib ]] && mount --bind /dev/null "$lib"
done

export KOV_BOX=$work/box KOV_BUILD_DIR=$work/build
"$root/scripts/run.sh" >"$work/run.out" 2>&1 &
run=$!
listed=0
for _ in $(seq 900); do
  if nbdinfo --list "nbd+unix:///?socket=$KOV_BOX/nbd.sock" 2>/dev/null | grep -q 'export="lun0"'; then
    listed=1
    break
  fi
  kill -0 "$run" 2>/dev/null || break
  sleep 1
done
kill -TERM "$run" 2>/dev/null || true
wait "$run" || true
if grep -q "^KOV_TESTS:BOOL=OFF" "$KOV_BUILD_DIR/CMakeCache.txt" && [[ $listed == 1 ]]; then
  echo "fresh-machine-check: run.sh built without the tests' packages and lun0 was listed"
  exit 0
fi
tail -30 "$work/run.out"
echo "fresh-machine-check: FAILED (lun0 listed: $listed)"
exit 1
