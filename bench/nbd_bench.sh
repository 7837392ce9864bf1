#!/usr/bin/env bash
# Host data over NBD, side by side: sequential write and read of 1 GiB with nbdcopy and with
# qemu-img convert (reads also at queue depth 1: nbdcopy --requests=1, qemu-img convert -m 1), and
# random 4 KiB reads one at a time (an nbdsh loop), against lun0 of kovd on a fresh default box
# (four sparse 32 GiB disks) and against qemu-nbd serving one raw image on a Unix socket, once kovd
# has answered a first read (its start has ended). Prints each figure, the ratios (baseline time /
# kovd time: above 1 means kovd is faster), the goals (write >= 0.9x with nbdcopy and >= 1.0x with
# qemu-img, read >= 0.8x at the clients' default depth and >= 1.0x at depth 1, random reads >= 0.8x
# in reads a second), kovd's bytes written to the disks per host byte of each write
# step, and the machine's load. Not a test. KOV_BUILD_DIR names the build directory; BENCH_BYTES
# the size; BENCH_RANDOM_READS the number of random reads; BENCH_STEPS the steps to run, as TOOL,OP
# words (all by default; the reads need a write step before them, e.g. "nbdcopy,write nbdsh,rand4k").
# For the random reads it also prints what each cost kovd in context switches and processor time,
# figures the machine's load moves less. BENCH_PERF=stat adds perf stat's task-clock, context
# switches and migrations of kovd's tasks over exactly the random reads; BENCH_PERF=record records
# them with call graphs (dwarf: the build keeps no frame pointers) into kovd-rand4k.perf.data in the current directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=nbd_bench
# shellcheck source=nbd_common.sh
source "$root/bench/nbd_common.sh"
build=${KOV_BUILD_DIR:-$root/build}
bytes=${BENCH_BYTES:-$((1 << 30))}
random_reads=${BENCH_RANDOM_READS:-20000}
steps=${BENCH_STEPS:-nbdcopy,write nbdcopy,read nbdcopy,read1 qemu-img,write qemu-img,read qemu-img,read1 nbdsh,rand4k}
for tool in nbdcopy qemu-img qemu-nbd nbdinfo nbdsh; do
  command -v "$tool" >/dev/null || { echo "nbd_bench: $tool is not installed" >&2; exit 2; }
done
cmake --build "$build" --target kovd kovbox >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kov-nbd-bench-XXXXXX")
# The source and the read steps' copies live in memory (BENCH_READ_DIR, /dev/shm by default, else
# the work directory): on the device that holds the servers' images, the copies' write-back competed
# with the next step, and the writes' reads of source pages the page cache had dropped waited
# behind each flush a server made.
back=$(mktemp -d "${BENCH_READ_DIR:-/dev/shm}/kov-nbd-bench-XXXXXX" 2>/dev/null) || back=$work
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" "$back"
}
trap cleanup EXIT

head -c "$bytes" /dev/urandom >"$back/source"

# kovd on a fresh default box, and the baseline: one raw image of the same size.
start_raw "$bytes"
start_kovd

# lun0 is listed as soon as the host is let in, but the request handler looks for the loaded pack
# only every 2 seconds: a first small read, answered once it runs, ends the start.
started=$(date +%s.%N)
nbdcopy -- [ qemu-nbd --image-opts "driver=raw,size=4096,file.driver=nbd,file.server.type=unix,file.server.path=$work/box/nbd.sock,file.export=lun0" ] null:
printf 'kovd answered its first read %.1f s after lun0 appeared\n' "$(echo "$(date +%s.%N) - $started" | bc -l)"
kovd_pid=$(pgrep -P "$kovbox_pid" -x kovd | head -1)
echo "load at start: $(uptime)"

kovd_uri="nbd+unix:///lun0?socket=$work/box/nbd.sock"
raw_uri="nbd+unix:///?socket=$work/raw.sock"
# lun0 is far larger than what is written: reads see only the first $bytes of each export.
kovd_opts="driver=raw,size=$bytes,file.driver=nbd,file.server.type=unix,file.server.path=$work/box/nbd.sock,file.export=lun0"
raw_opts="driver=raw,size=$bytes,file.driver=nbd,file.server.type=unix,file.server.path=$work/raw.sock"

# What kovd has written with write calls so far (its disk images; its log is small beside them).
kovd_written() {
  awk '$1 == "wchar:" { print $2 }' "/proc/$kovd_pid/io"
}

# Random 4 KiB reads, one at a time, at offsets inside the first $bytes (the same on both targets):
# prints the seconds they took and, with a process id after the URI, that process's voluntary
# context switches and processor time in clock ticks over them, its tasks' sum with the idle
# monitor's left out (it spins at the lowest priority whenever a processor is free): what the reads
# cost kovd, which the machine's load changes less than their wall time. Taken while the client is
# connected, so that the connection's own threads count too. Fails when a read differs from the
# source.
random_reads() {
  PATH="/usr/bin:$PATH" nbdsh -u "$1" -c "
import glob, os, random, signal, subprocess, sys, time, zlib
def effort(pid):
    switches = ticks = 0
    kinds = {}
    for task in glob.glob('/proc/%s/task/*' % pid):
        try:
            comm = open(task + '/comm').read().strip()
            if comm == 'tIdleMon':
                continue
            for line in open(task + '/status'):
                if line.startswith('voluntary_ctxt_switches'):
                    switches += int(line.split()[1])
                    kind = comm.rstrip('0123456789')
                    kinds[kind] = kinds.get(kind, 0) + int(line.split()[1])
            fields = open(task + '/stat').read().rsplit(')', 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return switches, ticks, kinds
# perf over kovd's tasks but the idle monitor, enabled for exactly the reads (BENCH_PERF).
def perf_start(pid, how):
    tids = [t.rsplit('/', 1)[1] for t in glob.glob('/proc/%s/task/*' % pid)
            if open(t + '/comm').read().strip() != 'tIdleMon']
    ctl, ack = '$work/perf.ctl', '$work/perf.ack'
    for f in (ctl, ack):
        if not os.path.exists(f):
            os.mkfifo(f)
    if how == 'record':
        command = ['perf', 'record', '--call-graph', 'dwarf', '-F', '999', '-o', '$work/perf.data']
    else:
        command = ['perf', 'stat', '-x', ',', '-e', 'task-clock,context-switches,cpu-migrations', '-o',
                   '$work/perf.stat']
    p = subprocess.Popen(command + ['-D', '-1', '--control', 'fifo:%s,%s' % (ctl, ack), '-t', ','.join(tids)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    c, a = open(ctl, 'w'), open(ack)
    return p, c, a
def perf_say(c, a, word):
    c.write(word + '\n')
    c.flush()
    a.readline()
def perf_stop(p, c, a):
    perf_say(c, a, 'disable')
    p.send_signal(signal.SIGINT)
    p.wait()
pid = '${2:-}'
how = '${BENCH_PERF:-}' if pid else ''
size = $bytes // 4096
rng = random.Random(72)
offsets = [rng.randrange(size) * 4096 for _ in range($random_reads)]
crc = 0
perf = perf_start(pid, how) if how else None
before = effort(pid) if pid else (0, 0, {})
if perf:
    perf_say(perf[1], perf[2], 'enable')
start = time.monotonic()
for o in offsets:
    crc = zlib.crc32(h.pread(4096, o), crc)
took = time.monotonic() - start
if perf:
    perf_stop(*perf)
after = effort(pid) if pid else (0, 0, {})
want = 0
with open('$back/source', 'rb') as f:
    for o in offsets:
        f.seek(o)
        want = zlib.crc32(f.read(4096), want)
if crc != want:
    sys.exit('read back differs')
# The switches by task kind (a name without its number: the read dispatchers are one), the most
# first, those of fewer than one in a hundred reads left out.
kinds = sorted(((n - before[2].get(k, 0), k) for k, n in after[2].items()), reverse=True)
by_kind = ','.join('%s=%d' % (k, n) for n, k in kinds if n * 100 >= len(offsets)) or '-'
print(took, after[0] - before[0], after[1] - before[1], by_kind)
"
}

# perf stat's figures (BENCH_PERF=stat) per random read: task-clock in microseconds, context
# switches, migrations.
perf_per_read() {
  awk -F, -v n="$random_reads" '
    $3 == "task-clock" { clock = $1 * 1000 / n }
    $3 == "context-switches" { switches = $1 / n }
    $3 == "cpu-migrations" { migrations = $1 / n }
    END { printf "%.0f us task-clock, %.2f context switches, %.2f migrations", clock, switches, migrations }' "$1"
}

# Each step runs against kovd and then at once against the baseline, so that the two figures of a
# ratio are taken as close together as the shared machine allows. A read step runs kovd, the
# baseline, the baseline again and kovd again, and each figure is the mean of its two runs: the first
# run after a write meets the machine as the write left it (memory this virtual machine hands back to
# its host, write-back), which made that run up to twice as slow whichever server it was. A write
# step runs once on each: a second write would be an overwrite, a different step.
declare -A t
declare -A amplification
step() {  # step TOOL OP: one measurement on each target
  local tool=$1 op=$2 target uri opts before took switches ticks order=(kovd raw)
  [[ $op == write ]] || order=(kovd raw raw kovd)
  t[kovd,$tool,$op]=0
  t[raw,$tool,$op]=0
  for target in "${order[@]}"; do
    # What earlier steps left dirty (the source, the other server's image) is written out first:
    # a flush in the step would otherwise wait for it.
    if [[ $op == write ]]; then sync; fi
    before=$(kovd_written)
    uri=${target}_uri
    uri=${!uri}
    opts=${target}_opts
    opts=${!opts}
    case $tool,$op in
      nbdcopy,write) took=$(seconds nbdcopy --flush "$back/source" "$uri") ;;
      nbdcopy,read) took=$(seconds nbdcopy -- [ qemu-nbd --image-opts "$opts" ] "$back/$target") ;;
      nbdcopy,read1)
        took=$(seconds nbdcopy --requests=1 -- [ qemu-nbd --image-opts "$opts" ] "$back/$target") ;;
      qemu-img,write)
        took=$(seconds qemu-img convert -n -f raw --target-image-opts "$back/source" "$opts") ;;
      qemu-img,read) took=$(seconds qemu-img convert --image-opts "$opts" -O raw "$back/$target") ;;
      qemu-img,read1)
        took=$(seconds qemu-img convert -m 1 --image-opts "$opts" -O raw "$back/$target") ;;
      nbdsh,rand4k)
        read -r took switches ticks by_kind <<<"$(random_reads "$uri" "$([[ $target == kovd ]] && echo "$kovd_pid")")"
        if [[ $target == kovd ]]; then
          effort="$switches $ticks"
          switches_by_kind=$by_kind
          if [[ ${BENCH_PERF:-} == record ]]; then cp "$work/perf.data" kovd-rand4k.perf.data; fi
          if [[ ${BENCH_PERF:-} == stat ]]; then perf_effort=$(perf_per_read "$work/perf.stat"); fi
        fi ;;
    esac
    t[$target,$tool,$op]=$(echo "${t[$target,$tool,$op]} + $took / (${#order[@]} / 2)" | bc -l)
    if [[ $target == kovd && $op == write ]]; then
      amplification[$tool]=$(echo "($(kovd_written) - $before) / $bytes" | bc -l)
    fi
    if [[ $op == read* ]]; then
      cmp -n "$bytes" "$back/source" "$back/$target" || { echo "nbd_bench: $target read back differs" >&2; exit 1; }
    fi
    rm -f "$back/$target"
  done
}
for s in $steps; do
  step "${s%,*}" "${s#*,}"
done

mib=$((bytes >> 20))
# read1: queue depth 1; rand4k: random 4 KiB reads one at a time, in reads a second.
printf '%-10s %-6s %12s %12s %8s %6s\n' tool op "kovd" "raw" ratio goal
row() {  # row TOOL OP AMOUNT UNIT GOAL: nothing for a step not run
  [[ -n ${t[kovd,$1,$2]:-} ]] || return 0
  local k=${t[kovd,$1,$2]} r=${t[raw,$1,$2]}
  printf '%-10s %-6s %7.1f %-4s %7.1f %-4s %8.2f %6s\n' "$1" "$2" "$(echo "$3 / $k" | bc -l)" "$4" \
    "$(echo "$3 / $r" | bc -l)" "$4" "$(echo "$r / $k" | bc -l)" "$5"
}
declare -A write_goal=([nbdcopy]=0.9 [qemu-img]=1.0)
for tool in nbdcopy qemu-img; do
  row "$tool" write "$mib" MiB/s "${write_goal[$tool]}"
  row "$tool" read "$mib" MiB/s 0.8
  row "$tool" read1 "$mib" MiB/s 1.0
done
row nbdsh rand4k "$random_reads" IO/s 0.8
if [[ -n ${effort:-} ]]; then
  read -r s c <<<"$effort"
  printf 'kovd per random read: %.1f context switches, %.0f us of processor time (the idle monitor left out)\n' \
    "$(echo "$s / $random_reads" | bc -l)" "$(echo "$c * 1000000 / $(getconf CLK_TCK) / $random_reads" | bc -l)"
  # Which tasks wait: each hand-over of a read costs its receiver one switch at least.
  printf 'kovd context switches per random read by task:'
  tr ',' '\n' <<<"$switches_by_kind" | while IFS== read -r kind n; do
    [[ -n $n ]] && printf ' %s %.2f' "$kind" "$(echo "$n / $random_reads" | bc -l)"
  done
  echo
fi
if [[ -n ${perf_effort:-} ]]; then
  echo "kovd per random read (perf stat, the idle monitor left out): $perf_effort"
fi
for tool in nbdcopy qemu-img; do
  [[ -n ${amplification[$tool]:-} ]] || continue
  printf 'kovd wrote %.2f bytes to its disks per host byte (%s write)\n' "${amplification[$tool]}" "$tool"
done
echo "load at end: $(uptime)"
