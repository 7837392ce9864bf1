#!/usr/bin/env bash
# Host data over NBD, side by side: sequential write and read of 1 GiB with nbdcopy and with
# qemu-img convert, against lun0 of kovd on a fresh default box (four sparse 32 GiB disks) and
# against qemu-nbd serving one raw image on a Unix socket, once kovd has answered a first read (its
# start has ended). Prints each time, the ratios
# (baseline time / kovd time: above 1 means kovd is faster) and the goals (write >= 0.7x,
# read >= 1.0x). Not a test. KOV_BUILD_DIR names the build directory; BENCH_BYTES the size.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KOV_BUILD_DIR:-$root/build}
bytes=${BENCH_BYTES:-$((1 << 30))}
for tool in nbdcopy qemu-img qemu-nbd nbdinfo; do
  command -v "$tool" >/dev/null || { echo "nbd_bench: $tool is not installed" >&2; exit 2; }
done
cmake --build "$build" --target kovd kovbox >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kov-nbd-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$bytes" /dev/urandom >"$work/source"

# The baseline: one raw image of the same size.
truncate -s "$bytes" "$work/raw.img"
qemu-nbd -t -f raw -k "$work/raw.sock" "$work/raw.img" &
pids+=($!)

# kovd on a fresh default box.
"$build/kovbox" create "$work/box" --disks 4 --size 32G >/dev/null
KOV_BOX=$work/box "$build/kovbox" run "$work/box" >"$work/kovd.log" 2>&1 &
pids+=($!)
for _ in $(seq 240); do
  if nbdinfo --list "nbd+unix:///?socket=$work/box/nbd.sock" 2>/dev/null | grep -q lun0; then
    break
  fi
  sleep 0.5
done
if ! nbdinfo --list "nbd+unix:///?socket=$work/box/nbd.sock" 2>/dev/null | grep -q lun0; then
  echo "nbd_bench: kovd presents no lun0 (its log: $work/kovd.log)" >&2
  tail -20 "$work/kovd.log" >&2
  exit 1
fi

# lun0 is listed as soon as the host is let in, but the request handler looks for the loaded pack
# only every 2 seconds: a first small read, answered once it runs, ends the start.
started=$(date +%s.%N)
nbdcopy -- [ qemu-nbd --image-opts "driver=raw,size=4096,file.driver=nbd,file.server.type=unix,file.server.path=$work/box/nbd.sock,file.export=lun0" ] null:
printf 'kovd answered its first read %.1f s after lun0 appeared\n' "$(echo "$(date +%s.%N) - $started" | bc -l)"

kovd_uri="nbd+unix:///lun0?socket=$work/box/nbd.sock"
raw_uri="nbd+unix:///?socket=$work/raw.sock"
# lun0 is far larger than what is written: reads see only the first $bytes of each export.
kovd_opts="driver=raw,size=$bytes,file.driver=nbd,file.server.type=unix,file.server.path=$work/box/nbd.sock,file.export=lun0"
raw_opts="driver=raw,size=$bytes,file.driver=nbd,file.server.type=unix,file.server.path=$work/raw.sock"

seconds() {  # the wall time of a command, in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# Each step runs against kovd and then at once against the baseline, so that the two figures of a
# ratio are taken as close together as the shared machine allows.
declare -A t
step() {  # step TOOL OP: one measurement on each target
  local tool=$1 op=$2 target uri opts
  for target in kovd raw; do
    uri=${target}_uri
    uri=${!uri}
    opts=${target}_opts
    opts=${!opts}
    case $tool,$op in
      nbdcopy,write) t[$target,$tool,$op]=$(seconds nbdcopy --flush "$work/source" "$uri") ;;
      nbdcopy,read) t[$target,$tool,$op]=$(seconds nbdcopy -- [ qemu-nbd --image-opts "$opts" ] "$work/back.$target") ;;
      qemu-img,write)
        t[$target,$tool,$op]=$(seconds qemu-img convert -n -f raw --target-image-opts "$work/source" "$opts") ;;
      qemu-img,read) t[$target,$tool,$op]=$(seconds qemu-img convert --image-opts "$opts" -O raw "$work/back.$target") ;;
    esac
    if [[ $op == read ]]; then
      cmp -n "$bytes" "$work/source" "$work/back.$target" || { echo "nbd_bench: $target read back differs" >&2; exit 1; }
    fi
    rm -f "$work/back.$target"
  done
}
step nbdcopy write
step nbdcopy read
step qemu-img write
step qemu-img read

mib=$((bytes >> 20))
printf '%-10s %-6s %12s %12s %8s %6s\n' tool op "kovd MiB/s" "raw MiB/s" ratio goal
for tool in nbdcopy qemu-img; do
  for op in write read; do
    k=${t[kovd,$tool,$op]}
    r=${t[raw,$tool,$op]}
    goal=$([[ $op == write ]] && echo 0.7 || echo 1.0)
    printf '%-10s %-6s %12.1f %12.1f %8.2f %6s\n' "$tool" "$op" "$(echo "$mib / $k" | bc -l)" \
      "$(echo "$mib / $r" | bc -l)" "$(echo "$r / $k" | bc -l)" "$goal"
  done
done
