#!/usr/bin/env bash
# The kill -9 soak: N cycles of kovd started on one box, the shared host write load
# (tests/support/hostload.py) run against it, kovd killed (SIGKILL) at a random point of the load,
# kovd started again and every sector a completed FLUSH or a FUA write covered checked. Prints a
# line per cycle and a summary (cycles, bytes written, sectors checked, mismatches); exits 1 on any
# mismatch, 2 when kovd or the load could not run.
#
# INT or TERM ends it after the cycle in progress, with the final check and the summary.
#
#   scripts/soak-crash.sh N          (environment: KOV_BUILD=build directory, default ./build;
#                                     KOV_SOAK_DIR=where the box goes, default a new temporary
#                                     directory, kept on a mismatch; KOV_SOAK_SEED=first seed;
#                                     KOV_SOAK_INFLIGHT=writes in flight, default 8)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cycles=${1:?usage: scripts/soak-crash.sh N}
build=$(cd "${KOV_BUILD:-$root/build}" && pwd)
python=/usr/bin/python3
load=$root/tests/support/hostload.py
inflight=${KOV_SOAK_INFLIGHT:-8}
seed=${KOV_SOAK_SEED:-$RANDOM}
dir=${KOV_SOAK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kov-soak-XXXXXX")}
box=$dir/box
state=$dir/load.state
out=$dir/load.out

for tool in "$build/kovd" "$build/kovbox" "$python"; do
  [[ -x $tool ]] || { echo "soak: $tool is missing" >&2; exit 2; }
done
"$python" -c 'import nbd' 2>/dev/null || { echo "soak: python3-libnbd is missing" >&2; exit 2; }
export TZ=UTC

kovd_pid=
load_pid=
cleanup() {
  [[ -n $load_pid ]] && kill "$load_pid" 2>/dev/null
  [[ -n $kovd_pid ]] && kill -KILL "$kovd_pid" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
stop=0
trap 'stop=1' INT TERM

# kovd on the box, its console in the box's diaglog only; returns once its start has ended.
start_kovd() {
  rm -f "$box/kernel/flash-duplicates"
  KOV_BOX=$box "$build/kovd" -n >/dev/null 2>&1 &
  kovd_pid=$!
  for _ in $(seq 1 600); do
    [[ $(cat "$box/kernel/flash-duplicates" 2>/dev/null) == 1 ]] && return 0
    kill -0 "$kovd_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "soak: kovd did not start (see $box/diaglog)" >&2
  return 1
}

kill_kovd() {
  kill -KILL "$kovd_pid" 2>/dev/null
  wait "$kovd_pid" 2>/dev/null
  kovd_pid=
}

# The crash check of the whole journal; its summary line is the last of the output.
check() {
  "$python" "$load" check --socket "$box/nbd.sock" --state "$state" --mode crash --connect-wait 60 >>"$out" 2>&1
  local status=$?
  last=$(grep '^hostload: check ' "$out" | tail -1)
  return $status
}

# Sums of the journal's runs and the checks so far.
bytes_written() {
  grep -o 'flushes, [0-9.]* MiB' "$out" | awk '{s += $2} END {printf "%.0f", s * 1048576}'
}

mkdir -p "$dir"
if [[ ! -d $box ]]; then
  "$build/kovbox" create "$box" --disks 4 --size 32G >/dev/null || exit 2
fi
: >"$out"
checked=0
mismatches=0
failed=0
for ((cycle = 1; cycle <= cycles && stop == 0; cycle++)); do
  start_kovd || { failed=1; break; }
  if [[ -s $state ]]; then
    check
    status=$?
    found=$(sed -n 's/.*(\([0-9]*\) durable), \([0-9]*\) mismatches.*/\1 \2/p' <<<"$last")
    checked=$((checked + ${found% *}))
    mismatches=$((mismatches + ${found#* }))
    echo "cycle $cycle: $last"
    if ((status == 1)); then
      grep '^hostload:   LBA' "$out" | tail -10
    elif ((status != 0)); then
      echo "soak: the check could not run (status $status)" >&2
      failed=1
      break
    fi
  fi
  "$python" "$load" run --socket "$box/nbd.sock" --state "$state" --inflight "$inflight" \
    --seed $((seed + cycle)) --connect-wait 60 >>"$out" 2>&1 &
  load_pid=$!
  # A random point 1 to 6 seconds into the load.
  sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.2f", 1 + 5 * r / 32768 }')"
  kill_kovd
  while kill -0 "$load_pid" 2>/dev/null; do
    wait "$load_pid" 2>/dev/null
  done
  load_pid=
done
if ((failed == 0)) && start_kovd; then
  check
  found=$(sed -n 's/.*(\([0-9]*\) durable), \([0-9]*\) mismatches.*/\1 \2/p' <<<"$last")
  checked=$((checked + ${found% *}))
  mismatches=$((mismatches + ${found#* }))
  echo "final: $last"
  kill_kovd
fi

echo "soak: $((cycle - 1)) kill -9 cycles, $(bytes_written) bytes written, $checked durable sectors" \
  "checked, $mismatches mismatches (box and journal in $dir)"
if ((failed != 0)); then
  exit 2
fi
if ((mismatches != 0)); then
  exit 1
fi
[[ -z ${KOV_SOAK_DIR:-} ]] && rm -rf "$dir"
exit 0
