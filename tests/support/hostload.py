#!/usr/bin/python3
"""A host write load like a file system's over NBD, and the check of what it left on the LUN.

  hostload.py run   --socket BOX/nbd.sock [--export lun0] --state FILE [--seconds N | --bytes N]
                    [--inflight K] [--seed S] [--max-sectors 2048] [--connect-wait SECONDS]
  hostload.py check --socket BOX/nbd.sock [--export lun0] --state FILE [--mode crash|clean]
                    [--connect-wait SECONDS]

`run` keeps K writes in flight (default 8) of 1 to --max-sectors sectors (sizes drawn from 1, 7,
8, 64, 128, 1024, 2048 and random), about 10 % with FUA, a FLUSH after every 1-8 MiB written,
spread over four 16 MiB windows at the LUN's start, a third, two thirds and its end. No two
writes in flight overlap, so the write numbers of one sector's writes are in the order the
server saw them. Every 512-byte sector written holds a 32-byte stamp repeated over the sector:
magic, run id, write number, LBA. Without --seconds or --bytes it runs until the server goes
away or it gets INT/TERM (it then lets the writes in flight finish).

The state file is a journal of text lines, appended by each run (a later run continues the write
numbers; a truncated last line is ignored):
  R RUNID SEED EXPORT SECTORS     a run began
  W BASE SECTORS                  one of its windows
  I NUM LBA COUNT FUA             write NUM issued (written before the write is sent)
  A NUM ERRNO                     write NUM answered, 0 for success
  f ID                            FLUSH ID issued
  F ID HIGHEST ERRNO              FLUSH ID answered; HIGHEST is the highest write number answered
                                  before it was issued
  E REASON                        the run ended (done, signal, server-gone, failed)
A FLUSH covers the writes answered successfully before its `f` line in the same run. One that
failed tells that some of them may be lost: a later FLUSH covers only those answered after the
failed one's `f` line (a file system takes the data of a failed fsync for lost).

`check` reads back every sector the journal's writes cover. A write is durable when it was
answered successfully with FUA, or covered by a FLUSH of its run that completed (mode crash), or when
it was answered successfully at all (mode clean: for a journal whose runs the server never lost
to a crash, as after orderly stops; a kill -9 in the history calls for crash mode). A sector a durable write
covered must hold the newest durable write to it or a later write to it (one that was issued but
not answered, answered with an error, or, in crash mode, answered but not flushed). A sector no
durable write covered holds zeros or one of the writes that covered it. It prints one summary
line and the first mismatches.

Exit status: run: 0 done, 1 could not start (connect, state file), 2 usage, 3 the server went
away, 4 done but some writes were answered with an error. check: 0 no mismatch, 1 mismatches,
2 usage, 3 could not read the LUN (connect, server gone).
"""

import argparse
import bisect
import errno
import os
import random
import signal
import struct
import sys
import time
from array import array

import nbd

SECTOR = 512
MAGIC = b"KOVLOAD1"
STAMP = struct.Struct("<8sQQQ")  # magic, run id, write number, LBA
REPEAT = SECTOR // STAMP.size
WINDOW_SECTORS = (16 << 20) // SECTOR
SIZES = [1, 7, 8, 64, 128, 1024, 2048, None]  # None: any size up to the maximum
ZERO_SECTOR = bytes(SECTOR)

EXIT_OK, EXIT_START, EXIT_USAGE, EXIT_GONE, EXIT_WRITE_ERRORS = 0, 1, 2, 3, 4
EXIT_MISMATCH, EXIT_UNREADABLE = 1, 3


class Gone(Exception):
    """The connection to the server is lost."""


def log(text):
    print("hostload: " + text, flush=True)


def connect(socket_path, export, wait_seconds):
    deadline = time.monotonic() + wait_seconds
    while True:
        h = nbd.NBD()
        h.set_export_name(export)
        try:
            h.connect_unix(socket_path)
            return h
        except nbd.Error as e:
            del h
            if time.monotonic() >= deadline:
                raise Gone("cannot connect to %s export %s: %s" % (socket_path, export, e))
            time.sleep(0.2)


def disconnect(h):
    try:
        if not h.aio_is_dead():
            h.shutdown()
    except nbd.Error:
        pass  # already gone


def sector_bytes(run_id, number, lba):
    return STAMP.pack(MAGIC, run_id, number, lba) * REPEAT


def write_payload(run_id, number, lba, count):
    pack = STAMP.pack
    return b"".join([pack(MAGIC, run_id, number, lba + i) * REPEAT for i in range(count)])


def windows_of(sectors):
    size = min(WINDOW_SECTORS, sectors // 4) // 8 * 8
    bases = [0, sectors // 3 // 8 * 8, sectors * 2 // 3 // 8 * 8, (sectors - size) // 8 * 8]
    return [(base, size) for base in bases]


# ---------------------------------------------------------------------------------------------
# The journal


class Journal:
    """What the runs so far did, read back from the state file."""

    def __init__(self):
        self.runs = []  # run id per run index
        self.windows = set()  # (base, sectors)
        self.writes = {}  # number -> [lba, count, fua, run index, errno or None]
        self.flushed = []  # per run: [start, end) ranges of its successful answers FLUSHes covered
        self.lost_from = []  # per run: answers before this may be lost (a FLUSH failed after them)
        self.answered_order = []  # per run: numbers answered successfully, in order
        self.next_number = 1

    @staticmethod
    def load(path):
        j = Journal()
        if not os.path.exists(path):
            return j
        with open(path, "rb") as f:
            data = f.read()
        lines = data.split(b"\n")
        if data and not data.endswith(b"\n"):
            lines = lines[:-1]  # a run cut off mid-line
        flush_marks = {}  # (run, flush id) -> answers covered
        for raw in lines:
            words = raw.split()
            if not words:
                continue
            try:
                j._apply(words, flush_marks)
            except (ValueError, IndexError):
                raise ValueError("state file %s: bad line %r" % (path, raw))
        return j

    def _apply(self, w, flush_marks):
        kind = w[0]
        run = len(self.runs) - 1
        if kind == b"R":
            self.runs.append(int(w[1], 16))
            self.flushed.append([])
            self.lost_from.append(0)
            self.answered_order.append([])
        elif run < 0:
            raise ValueError("record before a run")
        elif kind == b"W":
            self.windows.add((int(w[1]), int(w[2])))
        elif kind == b"I":
            n = int(w[1])
            self.writes[n] = [int(w[2]), int(w[3]), w[4] == b"1", run, None]
            self.next_number = max(self.next_number, n + 1)
        elif kind == b"A":
            n, err = int(w[1]), int(w[2])
            entry = self.writes[n]
            entry[4] = err
            if err == 0:
                self.answered_order[run].append(n)
        elif kind == b"f":
            flush_marks[(run, w[1])] = len(self.answered_order[run])
        elif kind == b"F":
            mark = flush_marks.get((run, w[1]))
            if mark is None:
                pass
            elif int(w[3]) == 0:
                if mark > self.lost_from[run]:
                    self.flushed[run].append((self.lost_from[run], mark))
            else:
                self.lost_from[run] = max(self.lost_from[run], mark)
        elif kind == b"E":
            pass
        else:
            raise ValueError("unknown record")

    def durable(self, mode):
        """The numbers of the writes whose data must be there."""
        if mode == "clean":
            return {n for n, e in self.writes.items() if e[4] == 0}
        out = {n for n, e in self.writes.items() if e[4] == 0 and e[2]}
        for run, order in enumerate(self.answered_order):
            for start, end in self.flushed[run]:
                out.update(order[start:end])
        return out


class JournalWriter:
    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        self.pending = []

    def add(self, *words):
        self.pending.append(" ".join(str(x) for x in words) + "\n")

    def write_out(self, sync=False):
        if self.pending:
            data = "".join(self.pending).encode()
            self.pending = []
            while data:
                data = data[os.write(self.fd, data) :]
        if sync:
            os.fsync(self.fd)

    def close(self):
        self.write_out(sync=True)
        os.close(self.fd)


# ---------------------------------------------------------------------------------------------
# run


class Load:
    def __init__(self, args, journal, h):
        self.args = args
        self.h = h
        # Each run on a state file its own pattern and id, still one a seed repeats.
        self.rng = random.Random("%d:%d" % (args.seed, journal.next_number))
        self.run_id = self.rng.getrandbits(63) | 1
        self.sectors = h.get_size() // SECTOR
        self.windows = windows_of(self.sectors)
        self.number = journal.next_number
        self.out = JournalWriter(args.state)
        self.inflight = {}  # cookie -> (number, lba, count, fua, payload)
        self.flush = None  # (cookie, id, highest) of the FLUSH in flight
        self.flush_id = 0
        self.highest_answered = 0
        self.since_flush = 0
        self.flush_after = self.next_flush_gap()
        self.written = 0
        self.issued = self.answered = self.failed = self.flushes = 0
        self.stop = False

    def next_flush_gap(self):
        return self.rng.randint(1 << 20, 8 << 20)

    def pick(self):
        """A write that overlaps none in flight, or None."""
        size = self.rng.choice(SIZES)
        if size is None:
            size = self.rng.randint(1, self.args.max_sectors)
        size = max(1, min(size, self.args.max_sectors))
        for _ in range(16):
            base, span = self.rng.choice(self.windows)
            count = min(size, span)
            lba = base + self.rng.randrange(span - count + 1)
            if self.rng.random() < 0.5:  # mostly where a file system would put it
                lba = max(base, lba // 8 * 8)
            if all(lba + count <= o[1] or o[1] + o[2] <= lba for o in self.inflight.values()):
                return lba, count
        return None

    def issue_writes(self):
        batch = []
        while len(self.inflight) + len(batch) < self.args.inflight and not self.stop:
            if self.done_issuing():
                break
            spot = self.pick()
            if spot is None:
                break
            lba, count = spot
            # Picked against the writes already in flight and those of this batch.
            if any(not (lba + count <= b[1] or b[1] + b[2] <= lba) for b in batch):
                break
            fua = self.rng.random() < 0.1
            n = self.number
            self.number += 1
            self.out.add("I", n, lba, count, int(fua))
            batch.append((n, lba, count, fua))
            self.written += count * SECTOR
        if not batch:
            return
        self.out.write_out()  # the records are in the file before the writes go
        for n, lba, count, fua in batch:
            payload = write_payload(self.run_id, n, lba, count)
            try:
                cookie = self.h.aio_pwrite(payload, lba * SECTOR, flags=nbd.CMD_FLAG_FUA if fua else 0)
            except nbd.Error as e:
                raise Gone(str(e))
            self.inflight[cookie] = (n, lba, count, fua, payload)
            self.issued += 1
            self.since_flush += count * SECTOR

    def done_issuing(self):
        a = self.args
        if a.bytes is not None and self.written >= a.bytes:
            return True
        return a.seconds is not None and time.monotonic() >= self.deadline

    def maybe_flush(self, force=False):
        if self.flush is not None or (self.since_flush < self.flush_after and not force):
            return
        self.flush_id += 1
        self.out.add("f", self.flush_id)
        self.out.write_out()
        try:
            cookie = self.h.aio_flush()
        except nbd.Error as e:
            raise Gone(str(e))
        self.flush = (cookie, self.flush_id, self.highest_answered)
        self.since_flush = 0
        self.flush_after = self.next_flush_gap()

    def collect(self):
        """Retires what completed; raises Gone once the connection is lost."""
        dead = self.h.aio_is_dead()
        while True:
            try:
                cookie = self.h.aio_peek_command_completed()
            except nbd.Error:
                cookie = -1
            if cookie <= 0:
                break
            err = 0
            try:
                self.h.aio_command_completed(cookie)
            except nbd.Error as e:
                err = e.errnum or errno.EIO
            if err == errno.ENOTCONN:
                # Stranded by the lost connection: not answered, whatever the server did with it.
                self.inflight.pop(cookie, None)
                if self.flush is not None and self.flush[0] == cookie:
                    self.flush = None
                dead = True
                continue
            if self.flush is not None and self.flush[0] == cookie:
                _, fid, highest = self.flush
                self.flush = None
                self.out.add("F", fid, highest, err)
                if err == 0:
                    self.flushes += 1
                    self.out.write_out(sync=True)
                continue
            n = self.inflight.pop(cookie)[0]
            self.out.add("A", n, err)
            self.answered += 1
            if err:
                self.failed += 1
            self.highest_answered = max(self.highest_answered, n)
        if dead or self.h.aio_is_dead():
            raise Gone("the server closed the connection")

    def pump(self):
        self.out.write_out()
        try:
            self.h.poll(100)
        except nbd.Error as e:
            self.collect()
            raise Gone(str(e))
        self.collect()

    def run(self):
        self.deadline = time.monotonic() + (self.args.seconds or 0)
        self.out.add("R", "%x" % self.run_id, self.args.seed, self.args.export, self.sectors)
        for base, span in self.windows:
            self.out.add("W", base, span)
        self.out.write_out(sync=True)
        reason = "done"
        try:
            while not (self.stop or self.done_issuing()) or self.inflight:
                self.issue_writes()
                self.maybe_flush()
                if self.inflight or self.flush is not None:
                    self.pump()
            if self.stop:
                reason = "signal"
            # A file system's unmount: what it wrote, flushed.
            self.maybe_flush(force=True)
            while self.flush is not None:
                self.pump()
        except Gone as e:
            reason = "server-gone"
            log(str(e))
        self.out.add("E", reason)
        self.out.close()
        log(
            "run %x: %d writes issued, %d answered (%d with an error), %d flushes, %.1f MiB; %s"
            % (self.run_id, self.issued, self.answered, self.failed, self.flushes,
               self.written / (1 << 20), reason)
        )
        if reason == "server-gone":
            return EXIT_GONE
        return EXIT_WRITE_ERRORS if self.failed else EXIT_OK


def cmd_run(args):
    if args.inflight < 1 or not 1 <= args.max_sectors <= 65536:
        log("--inflight must be at least 1 and --max-sectors 1 to 65536")
        return EXIT_USAGE
    if args.seed is None:
        args.seed = random.SystemRandom().getrandbits(32)
    try:
        journal = Journal.load(args.state)
    except (OSError, ValueError) as e:
        log(str(e))
        return EXIT_START
    try:
        h = connect(args.socket, args.export, args.connect_wait)
    except Gone as e:
        log(str(e))
        return EXIT_START
    load = Load(args, journal, h)

    def on_signal(signum, frame):
        load.stop = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    status = load.run()
    disconnect(h)
    return status


# ---------------------------------------------------------------------------------------------
# check


class Region:
    """A window's sectors: the newest durable write of each, and whether any write covered it."""

    def __init__(self, base, sectors):
        self.base = base
        self.sectors = sectors
        self.newest = array("q", [-1]) * sectors
        self.covered = bytearray(sectors)


def read_span(h, lba, count, max_request):
    """count sectors from lba, in big requests with several in flight."""
    data = bytearray(count * SECTOR)
    view = memoryview(data)
    step = max(SECTOR, max_request // SECTOR * SECTOR)
    pending = {}
    at = 0
    total = count * SECTOR
    while at < total or pending:
        while at < total and len(pending) < 16:
            n = min(step, total - at)
            buf = nbd.Buffer(n)
            cookie = h.aio_pread(buf, lba * SECTOR + at, flags=0)
            pending[cookie] = (buf, at, n)
            at += n
        h.poll(1000)
        for cookie in list(pending):
            if h.aio_command_completed(cookie):
                buf, off, n = pending.pop(cookie)
                view[off : off + n] = buf.to_bytearray()
        if h.aio_is_dead():
            raise Gone("the server closed the connection")
    return data


def cmd_check(args):
    try:
        journal = Journal.load(args.state)
    except (OSError, ValueError) as e:
        log(str(e))
        return EXIT_UNREADABLE
    durable = journal.durable(args.mode)
    regions = [Region(b, s) for b, s in sorted(journal.windows)]
    starts = [r.base for r in regions]

    def region_of(lba, count):
        i = bisect.bisect_right(starts, lba) - 1
        if i < 0 or lba + count > regions[i].base + regions[i].sectors:
            return None
        return regions[i]

    for n in sorted(journal.writes):
        lba, count, _, _, _ = journal.writes[n]
        r = region_of(lba, count)
        if r is None:
            log("write %d at %d (+%d) lies outside the windows of its run" % (n, lba, count))
            return EXIT_UNREADABLE
        a = lba - r.base
        r.covered[a : a + count] = b"\1" * count
        if n in durable:
            r.newest[a : a + count] = array("q", [n]) * count

    try:
        h = connect(args.socket, args.export, args.connect_wait)
    except Gone as e:
        log(str(e))
        return EXIT_UNREADABLE
    max_request = h.get_block_size(nbd.SIZE_MAXIMUM) or (1 << 20)
    max_request = min(max_request, 4 << 20)

    checked = durable_sectors = mismatches = 0
    details = []
    writes = journal.writes
    runs = journal.runs

    def bad(lba, expected, found):
        nonlocal mismatches
        mismatches += 1
        if len(details) < args.details:
            details.append((lba, expected, found))

    try:
        for r in regions:
            first = r.covered.find(b"\1")
            if first < 0:
                continue
            last = r.covered.rfind(b"\1")
            data = read_span(h, r.base + first, last - first + 1, max_request)
            newest = r.newest
            covered = r.covered
            for i in range(first, last + 1):
                if not covered[i]:
                    continue
                checked += 1
                lba = r.base + i
                off = (i - first) * SECTOR
                want = newest[i]
                if want >= 0:
                    durable_sectors += 1
                    e = writes[want]
                    if data[off : off + SECTOR] == sector_bytes(runs[e[3]], want, lba):
                        continue  # the common case: the newest durable write
                magic, run_id, n, at = STAMP.unpack_from(data, off)
                if magic != MAGIC:
                    if want < 0 and data[off : off + SECTOR] == ZERO_SECTOR:
                        continue  # never durably written
                    bad(lba, want, "no stamp" if data[off : off + SECTOR] != ZERO_SECTOR else "zeros")
                    continue
                e = writes.get(n)
                ok = (
                    e is not None
                    and at == lba
                    and e[0] <= lba < e[0] + e[1]
                    and runs[e[3]] == run_id
                    and n >= want
                    and data[off : off + SECTOR] == sector_bytes(run_id, n, lba)
                )
                if not ok:
                    bad(lba, want, "write %d of run %x for LBA %#x" % (n, run_id, at))
    except (Gone, nbd.Error) as e:
        log("reading back: %s" % e)
        return EXIT_UNREADABLE
    disconnect(h)

    log(
        "check %s: %d sectors checked (%d durable), %d mismatches, %d writes in the journal"
        % (args.mode, checked, durable_sectors, mismatches, len(writes))
    )
    for lba, want, found in details:
        expected = "write %d" % want if want >= 0 else "zeros or a write that covered it"
        if want >= 0:
            e = writes[want]
            expected += " (LBA %#x +%d)" % (e[0], e[1])
        log("  LBA %#x: expected %s, found %s" % (lba, expected, found))
    return EXIT_MISMATCH if mismatches else EXIT_OK


def main(argv):
    p = argparse.ArgumentParser(
        prog="hostload.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    sub = p.add_subparsers(dest="command", required=True)
    for name in ("run", "check"):
        s = sub.add_parser(name)
        s.add_argument("--socket", required=True)
        s.add_argument("--export", default="lun0")
        s.add_argument("--state", required=True)
        s.add_argument("--connect-wait", type=float, default=30, help="seconds to retry connecting")
    r = sub.choices["run"]
    limit = r.add_mutually_exclusive_group()
    limit.add_argument("--seconds", type=float)
    limit.add_argument("--bytes", type=int)
    r.add_argument("--inflight", type=int, default=8)
    r.add_argument("--seed", type=int)
    r.add_argument("--max-sectors", type=int, default=2048)
    c = sub.choices["check"]
    c.add_argument("--mode", choices=("crash", "clean"), default="crash")
    c.add_argument("--details", type=int, default=10, help="mismatches to print")
    try:
        args = p.parse_args(argv)
    except SystemExit as e:
        return EXIT_USAGE if e.code else EXIT_OK
    return cmd_run(args) if args.command == "run" else cmd_check(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
