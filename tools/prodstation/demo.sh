#!/usr/bin/env bash
# prodstation as a line runs it, on a simulated fixture: the line's master key
# made in its token (SoftHSM), the engineer's recipe
# and serial-number pool, then the continuous station burning every chip placed
# in its four slots (a third of them scripted to fail), with the operator's
# screen and the live dashboard's address; then the line's report.
# Usage: demo.sh BUILD_DIR   (the build tree holding bin/prodstation and bin/chipsim)
set -euo pipefail

build=${1:?usage: demo.sh BUILD_DIR}
bin=$(cd "$build/bin" && pwd)
for program in prodstation chipsim; do
  [[ -x $bin/$program ]] || { echo "demo: $bin/$program not built" >&2; exit 2; }
done

work=$(mktemp -d)
fixture=
cleanup() {
  [[ -n $fixture ]] && kill "$fixture" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The line's token (SoftHSM here, an HSM on a real line): the master key is
# made inside it and never leaves it; each chip's key 1 is derived from it and
# the chip's identity.  The PIN is in a file only its owner may read.
module=/usr/lib/softhsm/libsofthsm2.so
[[ -e $module ]] || { echo "demo: $module missing (scripts/install-deps.sh installs softhsm2)" >&2; exit 2; }
mkdir -m 700 "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" >"$work/softhsm2.conf"
export SOFTHSM2_CONF=$work/softhsm2.conf
(umask 077; od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$work/token.pin")
softhsm2-util --init-token --free --label demo-line --so-pin "$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')" \
  --pin "$(cat "$work/token.pin")" >/dev/null
echo "== The line's master key, made inside its token"
"$bin/prodstation" token keygen --module "$module" --token demo-line --key widget-master --pin-file "$work/token.pin"
echo

# The job's files as the engineer has them, and the recipe that names them.
(umask 077; head -c 16 /dev/urandom >"$work/key2.bin")  # only its owner may read a key
head -c 288 /dev/urandom >"$work/chunk1.bin"
head -c 19824 /dev/urandom >"$work/chunk2.bin"
digest() { sha256sum "$work/$1" | cut -d' ' -f1; }
cat >"$work/widget-a.toml" <<TOML
name = "widget-a"
version = "3.2"
read_length = 16           # a chip is known by its serial-number read

[items.key1]               # derived for each chip in the token, never stored
length = 32
derive = { module = "$module", token = "demo-line", master_key = "widget-master", pin_file = "token.pin" }

[items.key2]
file = "key2.bin"
sha256 = "$(digest key2.bin)"

[items.chunk1]
file = "chunk1.bin"
sha256 = "$(digest chunk1.bin)"

[items.chunk2]
file = "chunk2.bin"
sha256 = "$(digest chunk2.bin)"

[serial]
pool = "demo"
TOML
for slot in 1 2 3 4; do
  printf '\n[[ports]]\nnumber = %d\ndevice = "%s/slots/slot%d"\n' $((slot + 2)) "$work" "$slot" >>"$work/widget-a.toml"
done

echo "== The recipe ($work/widget-a.toml), checked with its files"
"$bin/prodstation" recipe check "$work/widget-a.toml"
echo

db=$work/line.db
echo "== The production database ($db, SQLite, created on first use): a pool of serial numbers"
"$bin/prodstation" --db "$db" pool add --name demo --format bcd --first 2024000000001000 --last 2024000000001999
echo

echo "== A simulated fixture of four slots: three chips each, placed one after another; every third fails in chunk 1"
"$bin/chipsim" --fixture 4 --link-dir "$work/slots" --chips 3 --fail-share 0.34 --dwell-ms 800 --empty-ms 400 \
  --pace --events "$work/fixture.events" >"$work/fixture.out" 2>&1 &
fixture=$!
for _ in $(seq 50); do [[ -e $work/slots/slot4 ]] && break; sleep 0.1; done

echo "== The continuous station on COM3-COM6 until the twelve chips are burned (Ctrl-C finishes the burns in progress)"
"$bin/prodstation" --db "$db" --station demo-1 --operator ann run --recipe "$work/widget-a.toml" \
  --stop-after 12 --http 127.0.0.1:0
echo

echo "== The line's report"
"$bin/prodstation" --db "$db" report
echo
echo "== What went into the first chip of slot 1"
"$bin/prodstation" --db "$db" trace --chip c51d0000000000010000000100000000
