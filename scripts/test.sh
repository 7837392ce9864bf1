#!/usr/bin/env bash
# Builds KOV and runs every test, in a normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the unit tests under both sanitizers in a clang build. Installs
# what it needs on a fresh Debian machine (scripts/setup.sh; KOV_SETUP_DRY_RUN=1 only says what it
# would install, and stops there). Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# shellcheck source=scripts/setup.sh
source "$root/scripts/setup.sh"
kov_setup test
if [[ ${KOV_SETUP_DRY_RUN:-0} == 1 ]]; then
  exit 0
fi

jobs=${KOV_JOBS:-$(nproc)}
# Unit tests run one per processor; integration and crash tests each run a kovd (and the
# benchmarks a pack), so their parallelism stays bounded.
test_jobs=$(( jobs > 4 ? 4 : jobs ))

# A compiler cache, where one is installed, makes a rebuild of unchanged sources cheap; paths are
# taken relative to the checkout and the build directory is left out of the hash, so any clone
# shares it (the debug information then names the directory of the clone that filled it). Room
# for every build's objects.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-12G}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Builds a tree and runs its unit tests, then (unless the second argument is "unit") the others.
run_build() {
  local dir=$1 scope=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DKOV_WERROR=ON -DKOV_TESTS=ON "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && TZ=UTC ctest --output-on-failure -L unit -j "$jobs" --timeout 600)
  if [[ $scope != unit ]]; then
    (cd "$dir" && TZ=UTC ctest --output-on-failure -LE unit -j "$test_jobs" --timeout 600)
  fi
}

echo "==== layers and formatting ===="
scripts/layers.sh
scripts/format-check.sh
echo "==== normal build ===="
run_build build all
echo "==== AddressSanitizer + UndefinedBehaviorSanitizer build ===="
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan all -DKOV_SANITIZE=ON
# clang's UndefinedBehaviorSanitizer also stops a call through a pointer of another function type.
echo "==== clang: AddressSanitizer + UndefinedBehaviorSanitizer build ===="
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-clang unit -DKOV_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
echo "test.sh: all tests passed"
