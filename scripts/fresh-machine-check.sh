#!/usr/bin/env bash
# Checks that a newcomer's first run works on a machine that has nothing installed: a throw-away
# Debian root is made with debootstrap (minbase: none of the build's packages), this checkout is
# copied into it, and there scripts/run.sh installs what it needs with apt-get, builds, makes the
# default box and powers it. Then 64 MiB go onto lun0 and back with nbdcopy and are compared, and the
# array is stopped as a user's Ctrl-C stops it (SIGINT to run.sh's process group), which must end
# with exit 0. Needs root (debootstrap, chroot, mounts) and Debian's package mirror; installs
# debootstrap with apt-get when it is missing. Takes a while: a system's packages and a whole build.
#
#   KOV_FRESH_MIRROR   the mirror debootstrap and the root's apt use (default deb.debian.org)
#   KOV_FRESH_SUITE    the Debian release of the root (default: this machine's)
#   KOV_FRESH_KEEP=1   keep the throw-away root (its path is printed) instead of removing it
#   CMAKE_BUILD_PARALLEL_LEVEL  passed on to the build inside (default: every processor)
#
# Exits 0 when every step held, 1 when one failed (the step and the end of its output are printed),
# 2 when it cannot run here. Not part of scripts/test.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
say() { echo "fresh-machine-check: $*"; }

# ---- Inside the private mount and PID namespace: the throw-away root's mounts and the run ----
if [[ ${KOV_FRESH_INSIDE:-0} == 1 ]]; then
  fresh=$KOV_FRESH_ROOT
  # The namespace's own /proc, so that its processes are all the root sees; the mounts end with
  # the namespace, never reaching the machine's.
  mount -t proc proc "$fresh/proc"
  mount --rbind /dev "$fresh/dev"
  mount -t sysfs sysfs "$fresh/sys"
  exec chroot "$fresh" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 ${CMAKE_BUILD_PARALLEL_LEVEL:+CMAKE_BUILD_PARALLEL_LEVEL=$CMAKE_BUILD_PARALLEL_LEVEL} \
    /bin/bash /kov-check.sh
fi

if [[ $(id -u) -ne 0 ]]; then
  say "needs root (debootstrap, chroot and mounts); run it as root"
  exit 2
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >/dev/null
fi

began=$SECONDS
work=$(mktemp -d "${TMPDIR:-/var/tmp}/kov-fresh.XXXXXX")
fresh=$work/root
cleanup() {
  if [[ ${KOV_FRESH_KEEP:-0} == 1 ]]; then
    say "kept $fresh"
  elif findmnt -rn -o TARGET | grep -q "^$work/"; then
    # Never remove through a mount that is still there (/dev above all).
    say "left $work: something is still mounted in it"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

suite=${KOV_FRESH_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
mirror=${KOV_FRESH_MIRROR:-http://deb.debian.org/debian}
if [[ -z $suite ]]; then
  say "cannot tell this machine's Debian release; set KOV_FRESH_SUITE"
  exit 2
fi
say "making a fresh $suite root in $fresh"
if ! debootstrap --variant=minbase "$suite" "$fresh" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -20 "$work/debootstrap.log"
  say "FAILED: debootstrap could not make the root"
  exit 1
fi
cp /etc/resolv.conf "$fresh/etc/resolv.conf"

# The checkout as it stands (changes not yet committed included), without builds or boxes.
mkdir -p "$fresh/kov"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$fresh/kov" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude=./box -cf - . | tar -C "$fresh/kov" -xf -
fi

# The run as a newcomer makes it, in the root: run.sh in the foreground of its own process group
# (job control), so that the stop is the terminal's Ctrl-C: SIGINT to every process of the group.
cat >"$fresh/kov-check.sh" <<'EOF'
set -uo pipefail
say() { echo "fresh-machine-check: $*"; }
fail() {
  say "FAILED: $*"
  [[ -n ${run:-} ]] && kill -INT -- "-$run" 2>/dev/null
  echo "---- the end of run.sh's output:"
  tail -40 /root/run.out 2>/dev/null
  echo "---- the end of kovd.log:"
  tail -20 "$KOV_BOX/kovd.log" 2>/dev/null
  exit 1
}
cd /kov || exit 1
export KOV_BOX=/root/box KOV_BUILD_DIR=/root/build
set -m
scripts/run.sh >/root/run.out 2>&1 &
run=$!
set +m
lun0="nbd+unix:///lun0?socket=$KOV_BOX/nbd.sock"

# Until run.sh has built kov and the array serves the host; run.sh gone first is a failure.
started=$SECONDS
until [[ -x $KOV_BUILD_DIR/kov && -S $KOV_BOX/nbd.sock ]] && "$KOV_BUILD_DIR/kov" --wait 5 >/dev/null 2>&1; do
  kill -0 "$run" 2>/dev/null || { wait "$run"; fail "run.sh ended with exit $? before the array served the host"; }
  ((SECONDS - started < 7200)) || fail "the array did not serve the host within two hours"
  sleep 2
done
say "run.sh installed, built and powered the default box in $((SECONDS - started)) s"
grep -q '^KOV_TESTS:BOOL=OFF' "$KOV_BUILD_DIR/CMakeCache.txt" || fail "the build did not leave the tests out"
for tool in cmake ninja g++ nbdinfo nbdcopy; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

head -c $((64 << 20)) /dev/urandom >/root/in.img
nbdcopy --flush /root/in.img "$lun0" || fail "nbdcopy onto lun0 failed"
# lun0 is far larger than what was written: read its first 64 MiB (nbdcopy then stops on the pipe).
nbdcopy "$lun0" - 2>/dev/null | head -c $((64 << 20)) >/root/out.img
cmp /root/in.img /root/out.img || fail "what came back from lun0 differs from what went in"
say "64 MiB went onto lun0 and came back equal"

kill -INT -- "-$run"
wait "$run"
stopped=$?
[[ $stopped == 0 ]] || fail "the stop (SIGINT, as Ctrl-C) ended with exit $stopped, not 0"
say "Ctrl-C stopped the array with exit 0"
EOF

say "running scripts/run.sh in it (apt-get, build, the default box)"
set +e
unshare --mount --pid --fork --propagation private \
  env KOV_FRESH_INSIDE=1 KOV_FRESH_ROOT="$fresh" bash "$0"
status=$?
set -e
took=$((SECONDS - began))
if [[ $status == 0 ]]; then
  say "passed in $((took / 60)) min $((took % 60)) s"
else
  say "FAILED after $((took / 60)) min $((took % 60)) s"
  status=1
fi
exit $status
