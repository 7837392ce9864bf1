#!/usr/bin/env bash
# A host's file system over NBD, side by side: lun0 of kovd on a fresh default box and qemu-nbd
# serving one raw image on a Unix socket, each exposed as a file by nbdfuse, partitioned (an MBR
# with one partition at 1 MiB), attached with losetup, made ext3 and mounted. On each, three times:
# `cp -a` of a tree of many files (mixed sizes, 4 KiB to 4 MiB) and a sync of the file system, then
# a cold `tar` of the tree back out (unmounted, page cache dropped, mounted again). Prints each
# figure, the ratios of the medians (baseline time / kovd time: above 1 means kovd is faster), the
# goals and the machine's load. Needs root. Not a test. KOV_BUILD_DIR names the build directory;
# FS_BENCH_BYTES the size of the tree (default 1 GiB; suffixes K, M, G).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=fs_bench
# shellcheck source=nbd_common.sh
source "$root/bench/nbd_common.sh"
build=${KOV_BUILD_DIR:-$root/build}
bytes=$(numfmt --from=iec "${FS_BENCH_BYTES:-1G}")
rounds=3
goal=0.8

if [[ $(id -u) != 0 ]]; then
  echo "fs_bench: needs root (losetup, mount, drop_caches)" >&2
  exit 2
fi
for tool in nbdfuse fusermount3 losetup sfdisk mkfs.ext3 mount umount qemu-nbd nbdinfo python3; do
  command -v "$tool" >/dev/null || { echo "fs_bench: $tool is not installed" >&2; exit 2; }
done
[[ -c /dev/fuse ]] || { echo "fs_bench: /dev/fuse is missing" >&2; exit 2; }
cmake --build "$build" --target kovd kovbox >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kov-fs-bench-XXXXXX")
pids=()
mounts=()
loops=()
fuses=()
cleanup() {
  local m l f pid
  set +e
  for m in "${mounts[@]}"; do mountpoint -q "$m" && { umount "$m" 2>/dev/null || umount -l "$m"; }; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  for f in "${fuses[@]}"; do mountpoint -q "$f" && { fusermount3 -u "$f" 2>/dev/null || fusermount3 -uz "$f"; }; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The tree, made once: files of 4 KiB to 4 MiB (log-uniform, so many small ones and most bytes in
# large ones) in a few directories.
python3 - "$work/src/tree" "$bytes" <<'EOF'
import os, random, sys
top, left = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
n = 0
while left > 0:
    size = min(left, int(4096 * 2 ** rng.uniform(0, 10)))
    d = os.path.join(top, "d%02d" % (n % 32), "s%d" % (n // 32 % 4))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % n), "wb") as f:
        f.write(os.urandom(size))
    left -= size
    n += 1
print("tree: %d files, %d MiB" % (n, int(sys.argv[2]) >> 20))
EOF
digest() {  # the tree's names and contents, as one checksum
  (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
}
src_digest=$(digest "$work/src/tree")

# The partition holds two trees (the old one is removed between rounds) and ext3's own room.
part_bytes=$(((2 * bytes + (512 << 20)) >> 20 << 20))
disk_bytes=$((part_bytes + (2 << 20)))

# kovd on a fresh default box, and the baseline: one raw image of the disk's size.
start_raw "$disk_bytes"
start_kovd
for _ in $(seq 60); do [[ -S $work/raw.sock ]] && break; sleep 0.5; done

declare -A uri=(
  [kovd]="nbd+unix:///lun0?socket=$work/box/nbd.sock"
  [raw]="nbd+unix:///?socket=$work/raw.sock"
)
declare -A mnt dev
for target in kovd raw; do
  fuse=$work/fuse.$target
  mkdir -p "$fuse" "$work/mnt.$target"
  nbdfuse -P "$work/nbdfuse.$target.pid" "$fuse/disk" "${uri[$target]}" &
  pids+=($!)
  fuses+=("$fuse")
  for _ in $(seq 120); do [[ -s $work/nbdfuse.$target.pid && -e $fuse/disk ]] && break; sleep 0.5; done
  [[ -e $fuse/disk ]] || { echo "fs_bench: nbdfuse shows no disk for $target" >&2; exit 1; }
  echo "start=2048, size=$((part_bytes / 512)), type=83" | sfdisk -q "$fuse/disk" >/dev/null
  loop=$(losetup --find --show --offset $((2048 * 512)) --sizelimit "$part_bytes" "$fuse/disk")
  loops+=("$loop")
  dev[$target]=$loop
  mkfs.ext3 -q -F -E nodiscard "$loop"
  mnt[$target]=$work/mnt.$target
  mount "$loop" "${mnt[$target]}"
  mounts+=("${mnt[$target]}")
done
echo "load at start: $(uptime)"

drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}
warm_source() {  # the source tree in the page cache, so that the copy times only the target
  tar -C "$work/src" -cf - tree | cat >/dev/null
}
copy_in() {
  cp -a "$work/src/tree" "$1/tree"
  sync -f "$1"
}
tar_out() {  # through a pipe: tar reads nothing when its archive is /dev/null itself
  tar -C "$1" -cf - tree | cat >/dev/null
}

# Each step runs against kovd and then at once against the baseline, so that the two figures of a
# ratio are taken as close together as the shared machine allows.
declare -A t
for round in $(seq "$rounds"); do
  for target in kovd raw; do
    m=${mnt[$target]}
    rm -rf "$m/tree"
    sync -f "$m"
    drop_caches
    warm_source
    t[$target,cp,$round]=$(seconds copy_in "$m")
    umount "$m"
    drop_caches
    mount "${dev[$target]}" "$m"
    t[$target,tar,$round]=$(seconds tar_out "$m")
  done
done

# What came back is what went in (read cold once more, after the timed rounds).
for target in kovd raw; do
  m=${mnt[$target]}
  umount "$m"
  drop_caches
  mount "${dev[$target]}" "$m"
  if [[ $(digest "$m/tree") != "$src_digest" ]]; then
    echo "fs_bench: the tree read back from $target differs" >&2
    exit 1
  fi
done

median() {
  printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"
}
mib=$((bytes >> 20))
printf 'tree of %d MiB, %d rounds; seconds per round, then MiB/s of the median\n' "$mib" "$rounds"
printf '%-5s %-6s %-26s %9s\n' step target seconds MiB/s
declare -A med
for op in cp tar; do
  for target in kovd raw; do
    runs=()
    for round in $(seq "$rounds"); do runs+=("${t[$target,$op,$round]}"); done
    med[$target,$op]=$(median "${runs[@]}")
    printf '%-5s %-6s %-26s %9.1f\n' "$op" "$target" "$(printf '%7.2f ' "${runs[@]}")" \
      "$(echo "$mib / ${med[$target,$op]}" | bc -l)"
  done
done
printf '%-5s %8s %6s\n' step ratio goal
for op in cp tar; do
  printf '%-5s %8.2f %6s\n' "$op" "$(echo "${med[raw,$op]} / ${med[kovd,$op]}" | bc -l)" "$goal"
done
echo "load at end: $(uptime)"
