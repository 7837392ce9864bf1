#!/usr/bin/env bash
# The restart after a crash: on a small box (four sparse 15 GiB disks, the least kovbox create
# makes) kovd is started, a little is written, and it is killed with SIGKILL; then RESTART_CYCLES times (default 20) kovd is started
# again and timed from its start to the first host read answered over NBD (a 4 KiB read of lun0,
# retried every 10 ms until it is answered), a little is written once the start has ended, and it
# is killed again. Prints each cycle, the minimum, median and maximum, what the start-up's own
# fixed waits come to, the median beyond them, and the machine's load. Not a test. KOV_BUILD_DIR
# names the build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KOV_BUILD_DIR:-$root/build}
cycles=${RESTART_CYCLES:-20}

python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import nbd' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [[ -z $python ]]; then
  echo "restart_bench: no python3 with the libnbd binding (python3-libnbd)" >&2
  exit 2
fi
cmake --build "$build" --target kovd kovbox >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kov-restart-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/kovbox" create "$work/box" --disks 4 --size 15G >/dev/null

"$python" - "$build/kovd" "$work/box" "$cycles" <<'EOF'
import atexit, os, signal, statistics, subprocess, sys, time
import nbd

kovd, box, cycles = sys.argv[1], sys.argv[2], int(sys.argv[3])
sock = os.path.join(box, "nbd.sock")
started_flag = os.path.join(box, "kernel", "flash-duplicates")
log = os.path.join(box, "..", "kovd.log")

# What the start-up itself must wait, at 60 ticks a second: the disk-clear button read six times a
# tick apart, the first eleven checkpoints of the start-up bar a third of a second apart (the first
# a third after its own call), and the idle monitor's one-second calibration, which stands between
# the third and the fourth of them in place of one spacing.
FIXED = 6 / 60 + 3 * 20 / 60 + (1 / 60 + 1.0) + 7 * 20 / 60

running = []  # a kovd still running when the bench stops is killed

def kill_running():
    for child in running:
        child.kill()
        child.wait()

atexit.register(kill_running)

def first_read(start, limit=120):
    while True:
        h = nbd.NBD()  # closed when dropped
        try:
            h.set_export_name("lun0")
            h.connect_unix(sock)
            h.pread(4096, 0)
            return time.monotonic() - start
        except nbd.Error:
            if time.monotonic() - start > limit:
                sys.exit("restart_bench: no read answered within %d s (the log: %s)" % (limit, log))
            time.sleep(0.01)

def write_a_little(cycle):
    h = nbd.NBD()
    h.set_export_name("lun0")
    h.connect_unix(sock)
    h.pwrite(os.urandom(65536), (cycle % 64) * 65536)
    if h.can_flush():
        h.flush()
    h.shutdown()

def wait_started(limit=120):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            if open(started_flag).read() == "1\n":
                return
        except OSError:
            pass
        time.sleep(0.05)
    sys.exit("restart_bench: kovd's start did not end (the log: %s)" % log)

def one_start(cycle):
    try:
        os.unlink(started_flag)
    except FileNotFoundError:
        pass
    with open(log, "w") as out:
        start = time.monotonic()
        child = subprocess.Popen([kovd], stdout=out, stderr=subprocess.STDOUT,
                                 env=dict(os.environ, KOV_BOX=box))
        running.append(child)
    answered = first_read(start)
    wait_started()
    write_a_little(cycle)
    child.send_signal(signal.SIGKILL)
    child.wait()
    running.remove(child)
    return answered

print("load before: %.1f %.1f %.1f on %d processors" % (*os.getloadavg(), os.cpu_count()))
one_start(0)  # the first start makes the pack; the crash after it is what is restarted from
times = []
for cycle in range(1, cycles + 1):
    times.append(one_start(cycle))
    print("restart %2d: first read answered %.3f s after the start" % (cycle, times[-1]), flush=True)
median = statistics.median(times)
print("restarts: %d  min %.3f s  median %.3f s  max %.3f s" % (len(times), min(times), median, max(times)))
print("the start-up's own fixed waits: %.3f s; the median beyond them: %.3f s" % (FIXED, median - FIXED))
print("load after: %.1f %.1f %.1f on %d processors" % (*os.getloadavg(), os.cpu_count()))
EOF
