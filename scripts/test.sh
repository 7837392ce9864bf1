#!/usr/bin/env bash
# Builds KOV and runs every test, in a normal build and again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the unit tests under both sanitizers in a clang build; compiles it
# once more under clang's thread-safety analysis. Installs what it needs on a fresh Debian machine
# (scripts/setup.sh; KOV_SETUP_DRY_RUN=1 only says what it would install, and stops there). Exits
# non-zero on any failure.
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

# Configures and builds every target of a tree.
compile_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DKOV_WERROR=ON -DKOV_TESTS=ON "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
}

# Builds a tree and runs its unit tests, then (unless the second argument is "unit") the others.
run_build() {
  local dir=$1 scope=$2
  shift 2
  compile_build "$dir" "$@"
  # A lock-order inversion stops any test at its first sight, with both stacks (kovd inherits it).
  (cd "$dir" && TZ=UTC KOV_LOCK_ORDER_CHECK=1 ctest --output-on-failure -L unit -j "$jobs" --timeout 600)
  if [[ $scope != unit ]]; then
    (cd "$dir" && TZ=UTC KOV_LOCK_ORDER_CHECK=1 ctest --output-on-failure -LE unit -j "$test_jobs" --timeout 600)
  fi
}

# Five build trees and the tests' disk images take about 15 GiB; a disk that fills part-way makes
# every later test fail for a reason of its own, so say so first.
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if (( free_kib < 20 * 1024 * 1024 )); then
  echo "test.sh: warning: only $(( free_kib / 1024 / 1024 )) GiB free here; the builds and tests need about 15 GiB" >&2
fi

echo "==== layers, formatting and dropped statuses ===="
scripts/layers.sh
scripts/format-check.sh
scripts/void-check.sh
echo "==== normal build ===="
run_build build all
echo "==== AddressSanitizer + UndefinedBehaviorSanitizer build ===="
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-asan all -DKOV_SANITIZE=ON
# clang's UndefinedBehaviorSanitizer also stops a call through a pointer of another function type.
echo "==== clang: AddressSanitizer + UndefinedBehaviorSanitizer build ===="
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-clang unit -DKOV_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
# The lock annotations checked by clang's thread-safety analysis: a compile only, every target.
echo "==== clang: thread-safety analysis build ===="
compile_build build-tsa -DKOV_THREAD_SAFETY=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
echo "==== libFuzzer targets (clang) ===="
# Each target of tests/fuzz over its checked-in corpus, then KOV_FUZZ_SECONDS (30) of fuzzing, new
# inputs kept apart from the corpus; any report (a sanitizer's, an abort, a hang, an exit) fails the
# run, its input left in build-fuzz/artifacts/. The targets that start the platform's tasks keep
# objects that live as long as those tasks: leaks are checked in the others only, and in
# fuzz_nbd_server, whose connections free all they take.
cmake -S . -B build-fuzz -G Ninja -DKOV_FUZZ=ON -DKOV_TESTS=ON -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}"
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
mkdir -p build-fuzz/artifacts
# fuzz_nbd_server runs a second time with its stand-in receiver waiting as the process's does
# (KOV_FUZZ_RECEIVER=forever), so that the server's idle wait reads the connections too.
runs=()
for source in tests/fuzz/fuzz_*.cpp; do
  runs+=("$(basename "$source" .cpp)")
done
runs+=(fuzz_nbd_server:forever)
for run in "${runs[@]}"; do
  name=${run%%:*}
  receiver=${run#"$name"}
  receiver=${receiver#:}
  log=build-fuzz/artifacts/$name${receiver:+-$receiver}
  leaks=0
  [[ $name == fuzz_volumes || $name == fuzz_nbd || $name == fuzz_nbd_server ]] && leaks=1
  found=$(mktemp -d)
  boxes=$(mktemp -d) # the target's boxes: it ends without removing them
  echo "-- $name${receiver:+ (receiver $receiver)}"
  if ! KOV_FUZZ_RECEIVER="$receiver" KOV_TEST_TMP="$boxes" ASAN_OPTIONS=detect_leaks=$leaks \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/tests/fuzz/$name" -max_total_time="${KOV_FUZZ_SECONDS:-30}" -timeout=60 \
    -artifact_prefix="$log-" "$found" "tests/fuzz/corpus/$name" >"$log.log" 2>&1; then
    grep -a -v '^Trace created' "$log.log" | tail -60
    echo "test.sh: $name reported a fault (build-fuzz/artifacts/)" >&2
    rm -rf "$found" "$boxes"
    exit 1
  fi
  grep -a -E '^#[0-9]+[[:space:]]+DONE' "$log.log" || true
  rm -rf "$found" "$boxes"
done
echo "test.sh: all tests passed"
