#!/usr/bin/env bash
# Host sequential writes over NBD only, repeated: each round starts kovd on a fresh default box and
# qemu-nbd on a fresh raw image, then writes BENCH_BYTES (1 GiB) to each with nbdcopy --flush (a
# first write: every cluster new) and then with qemu-img convert (the same blocks again), kovd's
# figure just before the baseline's. Prints every round's times and ratios (baseline time / kovd
# time), then each step's lowest, median and highest ratio over the rounds, kovd's bytes written to
# its disks per host byte, and the machine's load, so that a shared machine's spread is seen. With
# each time goes what reached the block device under the work directory in that step (MiB, and the
# share of the step it was busy; other writers' traffic on a shared machine included): a step whose
# device is busy nearly throughout is bound by it, not by the server. After each step, plain writers
# make the step's two copies straight into image files (plain_copies, below): the ceiling of its
# ratio on this device. The goals are nbd_bench.sh's. Not a test. KOV_BUILD_DIR names the build
# directory; BENCH_ROUNDS the rounds (3); BENCH_SOURCE_DIR where the source is made (below).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=nbd_write_bench
# shellcheck source=nbd_common.sh
source "$root/bench/nbd_common.sh"
build=${KOV_BUILD_DIR:-$root/build}
bytes=${BENCH_BYTES:-$((1 << 30))}
rounds=${BENCH_ROUNDS:-3}
for tool in nbdcopy qemu-img qemu-nbd nbdinfo; do
  command -v "$tool" >/dev/null || { echo "$bench: $tool is not installed" >&2; exit 2; }
done
cmake --build "$build" --target kovd kovbox >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kov-nbd-write-bench-XXXXXX")
# The source lives in memory (BENCH_SOURCE_DIR, /dev/shm by default, else the work directory): read
# from the device that holds the servers' images, the client's reads of pages the page cache had
# dropped waited behind each flush a server made during its step.
from=$(mktemp -d "${BENCH_SOURCE_DIR:-/dev/shm}/kov-nbd-write-bench-XXXXXX" 2>/dev/null) || from=$work
pids=()
stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
cleanup() {
  stop_servers
  rm -rf "$work" "$from"
}
trap cleanup EXIT

head -c "$bytes" /dev/urandom >"$from/source"
echo "load at start: $(uptime)"

# The work directory's block device as /proc/diskstats names it, or none (a tmpfs, an overlay).
device=$(findmnt -n -o SOURCE --target "$work" 2>/dev/null || true)
device=$(basename "${device%%[*}")
awk -v d="$device" '$3 == d { found = 1 } END { exit !found }' /proc/diskstats || device=
# Sectors written and milliseconds busy so far.
device_counts() {
  if [[ -n $device ]]; then awk -v d="$device" '$3 == d { print $10, $13 }' /proc/diskstats; else echo 0 0; fi
}
# What reached the device in a step: its counts before and after, and its seconds.
device_use() {
  [[ -n $device ]] || { echo "-"; return; }
  awk -v b="$1" -v a="$2" -v s="$3" 'BEGIN { split(b, x, " "); split(a, y, " ")
    printf "%dMiB %d%%", (y[1] - x[1]) / 2048, (s > 0 ? (y[2] - x[2]) / (s * 10) : 0) }'
}

# What the device alone takes for the bytes kovd must write: the two copies of the source, half of
# it to each of four sparse 32 GiB images as a box's disks are, by four plain writers at once, each
# flushing at its end. The first call writes new blocks (as nbdcopy's step), the second the same
# blocks again (as qemu-img's). raw / this time is the highest ratio a server that makes two copies
# reaches on this device.
plain_copies() {
  local k pids=() half=$((bytes / 2 / 1048576))
  for k in 0 1 2 3; do
    [[ -e $work/plain$k.img ]] || truncate -s 32G "$work/plain$k.img"
    dd if="$from/source" of="$work/plain$k.img" bs=1M count="$half" skip=$(((k % 2) * half)) \
      conv=notrunc,fdatasync status=none &
    pids+=($!)
  done
  for k in "${pids[@]}"; do wait "$k"; done
}

declare -A ratios ceilings
amplification=()
printf '%-6s %-9s %9s %9s %7s   %-14s %-14s %9s %s\n' round tool kovd raw ratio "kovd on ${device:--}" \
  "raw on ${device:--}" plain ceiling
for round in $(seq "$rounds"); do
  rm -rf "$work/box" "$work/raw.img" "$work/raw.sock"
  start_raw "$bytes"
  start_kovd
  # The request handler looks for the loaded pack every 2 seconds: a first read ends the start.
  nbdcopy -- [ qemu-nbd --image-opts "driver=raw,size=4096,file.driver=nbd,file.server.type=unix,file.server.path=$work/box/nbd.sock,file.export=lun0" ] null:
  kovd_pid=$(pgrep -P "$kovbox_pid" -x kovd | head -1)
  for tool in nbdcopy qemu-img; do
    declare -A took=() used=()
    for target in kovd raw; do
      if [[ $target == kovd ]]; then
        uri="nbd+unix:///lun0?socket=$work/box/nbd.sock"
        opts="driver=raw,size=$bytes,file.driver=nbd,file.server.type=unix,file.server.path=$work/box/nbd.sock,file.export=lun0"
        before=$(awk '$1 == "wchar:" { print $2 }' "/proc/$kovd_pid/io")
      else
        uri="nbd+unix:///?socket=$work/raw.sock"
        opts="driver=raw,size=$bytes,file.driver=nbd,file.server.type=unix,file.server.path=$work/raw.sock"
      fi
      # What earlier steps left dirty (the other server's image, the new box) is written out first:
      # a flush in the step would otherwise wait for it, and kovd flushes during its step.
      sync
      counts=$(device_counts)
      case $tool in
        nbdcopy) took[$target]=$(seconds nbdcopy --flush "$from/source" "$uri") ;;
        qemu-img) took[$target]=$(seconds qemu-img convert -n -f raw --target-image-opts "$from/source" "$opts") ;;
      esac
      used[$target]=$(device_use "$counts" "$(device_counts)" "${took[$target]}")
      if [[ $target == kovd ]]; then
        after=$(awk '$1 == "wchar:" { print $2 }' "/proc/$kovd_pid/io")
        amplification+=("$(echo "($after - $before) / $bytes" | bc -l)")
      fi
    done
    [[ $tool == nbdcopy ]] && rm -f "$work"/plain?.img
    sync
    plain=$(seconds plain_copies)
    ratio=$(echo "${took[raw]} / ${took[kovd]}" | bc -l)
    ceiling=$(echo "${took[raw]} / $plain" | bc -l)
    ratios[$tool]+="$ratio "
    ceilings[$tool]+="$ceiling "
    printf '%-6s %-9s %8.2fs %8.2fs %7.2f   %-14s %-14s %8.2fs %7.2f\n' "$round" "$tool" "${took[kovd]}" \
      "${took[raw]}" "$ratio" "${used[kovd]}" "${used[raw]}" "$plain" "$ceiling"
  done
  stop_servers
  rm -f "$work"/plain?.img
done

# Lowest, median and highest of the step's ratios.
spread() {
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "lowest %.2f  median %.2f  highest %.2f", v[1], m, v[NR] }'
}
printf 'nbdcopy write (goal 0.9):  %s\n' "$(spread "${ratios[nbdcopy]}")"
printf 'qemu-img write (goal 1.0): %s\n' "$(spread "${ratios[qemu-img]}")"
printf 'ceiling of two copies on this device: nbdcopy %s; qemu-img %s\n' "$(spread "${ceilings[nbdcopy]}")" \
  "$(spread "${ceilings[qemu-img]}")"
printf 'kovd wrote %s bytes to its disks per host byte\n' \
  "$(printf '%s\n' "${amplification[@]}" | awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 }')"
echo "load at end: $(uptime)"
