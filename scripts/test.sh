#!/usr/bin/env bash
# Builds KOV and runs every test, in a normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer. Installs what it needs on a fresh Debian machine. Exits non-zero on
# any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Debian packages the build and the tests need, with a command or file that shows each is there.
need=(
  "cmake:cmake"
  "ninja-build:ninja"
  "g++:g++"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "libgmock-dev:/usr/include/gmock/gmock.h"
  "libbenchmark-dev:/usr/include/benchmark/benchmark.h"
  "libisal-dev:/usr/include/isa-l/raid.h"
  "zlib1g-dev:/usr/include/zlib.h"
  "fdisk:/usr/sbin/sfdisk"
  "gdisk:/usr/sbin/sgdisk"
  "parted:/usr/sbin/parted"
  "libnbd-bin:/usr/bin/nbdinfo"
  "qemu-utils:/usr/bin/qemu-img"
)
missing=()
for entry in "${need[@]}"; do
  pkg=${entry%%:*}
  probe=${entry#*:}
  if [[ $probe == /* ]]; then
    [[ -e $probe ]] || missing+=("$pkg")
  else
    command -v "$probe" >/dev/null 2>&1 || missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "test.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "test.sh: missing packages: ${missing[*]}" >&2
    echo "test.sh: install them (sudo apt-get install ${missing[*]}) or run this script as root" >&2
    exit 1
  fi
fi

jobs=${KOV_JOBS:-$(nproc)}
# Integration tests each run a kovd; keep their parallelism bounded.
test_jobs=$(( jobs > 4 ? 4 : jobs ))

run_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKOV_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && TZ=UTC ctest --output-on-failure -j "$test_jobs" --timeout 600)
}

echo "==== normal build ===="
run_build build
echo "==== AddressSanitizer + UndefinedBehaviorSanitizer build ===="
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan -DKOV_SANITIZE=ON
echo "test.sh: all tests passed"
