#!/usr/bin/env bash
# prodstation on simulated chips: a full burn on one port, then a gang of four
# with one device scripted to refuse, with live progress and the log it wrote;
# then the production database: a serial-number pool, a gang burn taking its
# numbers from it, a chip already burned refused, and the line's report.
# Usage: demo.sh BUILD_DIR   (the build tree holding bin/prodstation and bin/chipsim)
set -euo pipefail

build=${1:?usage: demo.sh BUILD_DIR}
bin=$(cd "$build/bin" && pwd)
for program in prodstation chipsim; do
  [[ -x $bin/$program ]] || { echo "demo: $bin/$program not built" >&2; exit 2; }
done

work=$(mktemp -d)
chips=()
cleanup() {
  for pid in "${chips[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_chip PORT [chipsim options...]: a simulated chip bound as COM<PORT>.
start_chip() {
  local port=$1
  shift
  "$bin/chipsim" --link "$work/com$port" --pace "$@" >"$work/chipsim$port.out" 2>&1 &
  chips+=($!)
  export "PRODUCTION_COM$port=$work/com$port"
  for _ in $(seq 50); do [[ -e $work/com$port ]] && return; sleep 0.1; done
  echo "demo: chipsim for COM$port did not start" >&2
  exit 1
}

# Inputs as a station would have them: key files, the two chunks, a serial number.
head -c 32 /dev/urandom >"$work/key1.bin"
printf '\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff' >"$work/key2.bin"
head -c 288 /dev/urandom >"$work/chunk1.bin"
# A chunk 2 of exactly its region size travels without zero fill, so what the
# chip holds compares byte for byte with the file.
head -c 19824 /dev/urandom >"$work/chunk2.bin"
log=$work/production.jsonl

echo "== One device on COM3: read its serial number, burn everything, sign and burn a new serial number"
start_chip 3 --sn 5354415449303031aabbccddeeff0011 --holdings "$work/holdings3.json"
"$bin/prodstation" --log "$log" burn --port 3 --read-sn 16 \
  --key1-file "$work/key1.bin" --key2-file "$work/key2.bin" --key3 cafe \
  --chunk1-file "$work/chunk1.bin" --chunk2-file "$work/chunk2.bin" \
  --sn 2024000000000001
echo
"$bin/chipsim" --summarize "$work/holdings3.json"
echo "The inputs:"
(cd "$work" && sha256sum key1.bin key2.bin chunk1.bin chunk2.bin | sed 's/^/  /')
echo "  key 3 was cafe; the serial-number block is 2024000000000001 followed by its SHA-256"
echo

echo "== A gang of four on COM3-COM6; the device on COM5 asks for key 2 again three times"
start_chip 4 --sn 5354415449303034aabbccddeeff0011
start_chip 5 --sn 5354415449303035aabbccddeeff0011 --reply burnkey2=again,again,again
start_chip 6 --sn 5354415449303036aabbccddeeff0011
rc=0
"$bin/prodstation" --log "$log" burn --ports 3-6 --read-sn 16 \
  --key1-file "$work/key1.bin" --key2-file "$work/key2.bin" \
  --chunk1-file "$work/chunk1.bin" --sn 2024000000000002 || rc=$?
echo "prodstation exit code: $rc (13: one or more ports of the gang failed)"
echo

echo "== The production log ($log): one JSON record per device"
cat "$log"
echo

db=$work/line.db
echo "== The production database ($db, SQLite, created on first use): a pool of serial numbers"
"$bin/prodstation" --db "$db" pool add --name demo --format bcd --first 2024000000001000 --last 2024000000001999
echo

echo "== The gang again, each device taking its serial number from the pool (read first: the chip's identity)"
"$bin/prodstation" --db "$db" --station demo-1 --operator ann burn --ports 3-6 --read-sn 16 \
  --key1-file "$work/key1.bin" --key2-file "$work/key2.bin" \
  --chunk1-file "$work/chunk1.bin" --sn-pool demo
echo

echo "== COM3 once more: its chip has passed already, so it is refused and nothing is burned"
rc=0
"$bin/prodstation" --db "$db" --station demo-1 burn --port 3 --read-sn 16 \
  --key1-file "$work/key1.bin" --sn-pool demo || rc=$?
echo "prodstation exit code: $rc (15: the chip already passed; --rework burns it again with the same number)"
echo

echo "== The pool and the line's report"
"$bin/prodstation" --db "$db" pool list
echo
"$bin/prodstation" --db "$db" report
