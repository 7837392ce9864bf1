#!/usr/bin/env bash
# The long run of the orderly-stop test: TERM and INT stops of kovd under the shared host write
# load, each followed by a start and a check that no answered write was lost. CI runs a few; this
# runs KOV_STOP_CYCLES of them (default 20). KOV_BUILD_DIR names another build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KOV_BUILD_DIR:-$root/build}
cmake --build "$build" --target kovd test_integration >/dev/null
export KOV_STOP_CYCLES=${KOV_STOP_CYCLES:-20}
exec "$build/tests/test_integration" --gtest_filter='HostLoadKovd.OrderlyStopsUnderWritesLoseNoAnsweredWrite'
