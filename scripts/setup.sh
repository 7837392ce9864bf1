# The set-up step scripts/run.sh and scripts/test.sh share (sourced, not run): on a fresh Debian
# machine it installs what they need. As root it runs apt-get update and installs the missing
# packages; otherwise it names them and how to install them, and fails. With KOV_SETUP_DRY_RUN=1
# it only prints the commands it would run ("setup: would run: ...") and changes nothing.
#
#   kov_setup build   what building the programs needs
#   kov_setup run     that, and the NBD tools the README uses to talk to the array
#   kov_setup test    all of that, and what the tests and benchmarks need

# Debian packages, each with a command or a file that shows it is there.
kov_build_packages=(
  "cmake:cmake"
  "ninja-build:ninja"
  "g++:g++"
)
kov_run_packages=(
  "libnbd-bin:nbdinfo"
)
kov_test_packages=(
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "libgmock-dev:/usr/include/gmock/gmock.h"
  "libbenchmark-dev:/usr/include/benchmark/benchmark.h"
  "libisal-dev:/usr/include/isa-l/raid.h"
  "zlib1g-dev:/usr/include/zlib.h"
  "fdisk:/usr/sbin/sfdisk"
  "gdisk:/usr/sbin/sgdisk"
  "parted:/usr/sbin/parted"
  "dosfstools:/usr/sbin/mkfs.fat"
  "mtools:/usr/bin/mcopy"
  "ntfs-3g:/usr/sbin/mkfs.ntfs"
  "e2fsprogs:/usr/sbin/mke2fs"
  "xorriso:/usr/bin/xorriso"
  "python3-libnbd:/usr/lib/python3/dist-packages/nbd.py"
  "qemu-utils:/usr/bin/qemu-img"
  "clang-format:clang-format"
  "clang:clang++"
  "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-x86_64.a"
  "gdb:/usr/bin/gdb"
)

# The packages of the given entries that are missing, on one line.
kov_missing() {
  local entry pkg probe missing=()
  for entry in "$@"; do
    pkg=${entry%%:*}
    probe=${entry#*:}
    if [[ $probe == /* ]]; then
      [[ -e $probe ]] || missing+=("$pkg")
    else
      command -v "$probe" >/dev/null 2>&1 || missing+=("$pkg")
    fi
  done
  echo "${missing[*]}"
}

# Runs a command, or says it would in a dry run.
kov_setup_run() {
  if [[ ${KOV_SETUP_DRY_RUN:-0} == 1 ]]; then
    echo "setup: would run: $*"
  else
    "$@"
  fi
}

kov_setup() {
  local entries=("${kov_build_packages[@]}")
  case ${1:-build} in
    run) entries+=("${kov_run_packages[@]}") ;;
    test) entries+=("${kov_run_packages[@]}" "${kov_test_packages[@]}") ;;
  esac
  local missing
  missing=$(kov_missing "${entries[@]}")
  [[ -z $missing ]] && return 0
  if [[ ${KOV_SETUP_DRY_RUN:-0} != 1 && $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: $missing" >&2
    echo "setup: install them (sudo apt-get install $missing) or run this script as root" >&2
    return 1
  fi
  echo "setup: installing $missing"
  export DEBIAN_FRONTEND=noninteractive
  # shellcheck disable=SC2086  # one word per package
  kov_setup_run apt-get update && kov_setup_run apt-get install -y --no-install-recommends $missing
}
