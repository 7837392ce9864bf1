#!/usr/bin/env bash
# The heap's peak under the heaviest host load the NBD server admits, against the capacity daemon's
# limit (a fatal assertion at 60 MiB of "Max allocated bytes"): every connection it serves at once
# (eight), each with as many requests in flight as it takes (64) of the largest size it advertises
# (512 KiB), reading, then writing; then eight clients sending 64 reads each without taking their
# replies for a while (what a stalled host does); then the largest reads and writes it serves
# (32 MiB, in pieces), two in flight on each connection. Prints "kov state mem"'s peak after each step and the room left.
# Not a test. KOV_BUILD_DIR names the build directory; BENCH_SECONDS each step's length.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KOV_BUILD_DIR:-$root/build}
seconds=${BENCH_SECONDS:-10}
python=/usr/bin/python3
[ -r /usr/lib/python3/dist-packages/nbd.py ] || { echo "nbd_heap_bench: python3-libnbd is not installed" >&2; exit 2; }
cmake --build "$build" --target kovd kovbox kov >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kov-nbd-heap-XXXXXX")
kovbox_pid=
cleanup() {
  if [ -n "$kovbox_pid" ]; then kill "$kovbox_pid" 2>/dev/null || true; wait "$kovbox_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$build/kovbox" create "$work/box" --disks 4 --size 32G >/dev/null
KOV_BOX=$work/box "$build/kovbox" run "$work/box" >"$work/kovd.log" 2>&1 &
kovbox_pid=$!
socket=$work/box/nbd.sock
for _ in $(seq 240); do
  if nbdinfo --list "nbd+unix:///?socket=$socket" 2>/dev/null | grep -q lun0; then break; fi
  sleep 0.5
done

"$python" - "$socket" "$seconds" "$build/kov" "$work/box" <<'PY'
import collections, nbd, os, re, socket, struct, subprocess, sys, threading, time

path, seconds, kov, box = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
LIMIT = 60 << 20

def report(what):
    said = subprocess.run([kov, "state", "mem"], env=dict(os.environ, KOV_BOX=box),
                          capture_output=True, text=True).stdout
    peak = int(re.search(r"Max allocated bytes = (\d+)", said).group(1))
    print("%-56s peak %5.1f MiB, %4.1f MiB below the limit" % (what, peak / 2**20, (LIMIT - peak) / 2**20),
          flush=True)
    return peak

uri = "nbd+unix:///lun0?socket=" + path
CONNECTIONS, DEPTH, SIZE = 8, 64, 512 << 10

def run(write, size, depth):
    def one(number):
        h = nbd.NBD()
        h.connect_uri(uri)
        buf = nbd.Buffer(size)
        base = number * (256 << 20)
        span = 256 << 20
        at = 0
        pending = collections.deque()
        end = time.monotonic() + seconds
        while time.monotonic() < end or pending:
            while time.monotonic() < end and len(pending) < depth:
                offset = base + at % span
                pending.append(h.aio_pwrite(buf, offset) if write else h.aio_pread(buf, offset))
                at += size
            h.poll(-1)
            while pending and h.aio_command_completed(pending[0]):
                pending.popleft()
        h.flush()
        h.shutdown()
    threads = [threading.Thread(target=one, args=(n,)) for n in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

# Raw clients: the fixed newstyle handshake and NBD_OPT_GO, then reads whose replies are left
# unread for a while, then taken.
def stalled():
    def connect():
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        def take(n):
            data = b""
            while len(data) < n:
                part = s.recv(n - len(data))
                if not part:
                    raise RuntimeError("the server closed the connection")
                data += part
            return data
        take(18)
        s.sendall(struct.pack(">I", 1))
        name = b"lun0"
        s.sendall(struct.pack(">QII", 0x49484156454F5054, 7, 4 + len(name) + 2) +
                  struct.pack(">I", len(name)) + name + struct.pack(">H", 0))
        while True:
            _, _, kind, length = struct.unpack(">QIII", take(20))
            take(length)
            if kind == 1:
                return s, take
            if kind & 0x80000000:
                raise RuntimeError("refused")
    clients = [connect() for _ in range(CONNECTIONS)]
    for n, (s, _) in enumerate(clients):
        for i in range(DEPTH):
            s.sendall(struct.pack(">IHHQQI", 0x25609513, 0, 0, i, n * (256 << 20) + i * SIZE, SIZE))
    time.sleep(seconds)
    for s, take in clients:
        for _ in range(DEPTH):
            magic, error, _ = struct.unpack(">IIQ", take(16))
            if error == 0:
                take(SIZE)
        s.close()

report("after the start")
steps = [
    ("8 connections x 64 reads of 512 KiB", lambda: run(False, SIZE, DEPTH)),
    ("8 connections x 64 writes of 512 KiB", lambda: run(True, SIZE, DEPTH)),
    ("8 clients x 64 reads of 512 KiB, replies left unread", stalled),
    ("8 connections x 2 reads of 32 MiB", lambda: run(False, 32 << 20, 2)),
    ("8 connections x 2 writes of 32 MiB", lambda: run(True, 32 << 20, 2)),
]
worst = 0
for what, step in steps:
    step()
    worst = max(worst, report(what))
sys.exit(0 if worst < LIMIT else 1)
PY
status=$?
if ! kill -0 "$kovbox_pid" 2>/dev/null || grep -q "asserted to be" "$work/kovd.log"; then
  echo "nbd_heap_bench: kovd ended (its log: $work/kovd.log)" >&2
  tail -20 "$work/kovd.log" >&2
  exit 1
fi
exit $status
