# shellcheck shell=bash
# The start-up and timing the NBD benches share; sourced, not run. Both servers live in $work and add their
# processes to the pids array; messages start with $bench, the bench's name.

# The baseline: qemu-nbd serving one raw image of SIZE bytes on $work/raw.sock.
start_raw() {
  truncate -s "$1" "$work/raw.img"
  qemu-nbd -t -f raw -k "$work/raw.sock" "$work/raw.img" &
  pids+=($!)
}

# kovd on a fresh default box (four sparse 32 GiB disks) in $work/box, once it lists lun0; sets
# kovbox_pid. Its log is $work/kovd.log.
start_kovd() {
  "$build/kovbox" create "$work/box" --disks 4 --size 32G >/dev/null
  KOV_BOX=$work/box "$build/kovbox" run "$work/box" --verbose >"$work/kovd.log" 2>&1 &
  pids+=($!)
  kovbox_pid=$!
  for _ in $(seq 240); do
    if nbdinfo --list "nbd+unix:///?socket=$work/box/nbd.sock" 2>/dev/null | grep -q lun0; then
      break
    fi
    sleep 0.5
  done
  if ! nbdinfo --list "nbd+unix:///?socket=$work/box/nbd.sock" 2>/dev/null | grep -q lun0; then
    echo "$bench: kovd presents no lun0 (its log: $work/kovd.log)" >&2
    tail -20 "$work/kovd.log" >&2
    exit 1
  fi
}

# The wall time of a command, in seconds.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
