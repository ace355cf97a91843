#!/usr/bin/env bash
# selftest.sh REFSERV MOXFBENCH: the bench tools' own checks, against each
# other on loopback, so that a figure they print can be trusted to fail when
# it should: an acknowledged upload missing from the receive directory is
# counted lost, a server that stops answering shows in the probe, the floor
# really stores, delivers and deletes. Run by CTest; a few seconds.
set -u
[ $# -eq 2 ] || { echo "usage: selftest.sh REFSERV MOXFBENCH" >&2; exit 64; }
REFSERV=$1 MOXFBENCH=$2
W=$(mktemp -d /tmp/benchself.XXXXXX)
MOXF_PID= REF_PID=
. "$(dirname "$0")/lib.sh"
trap '[ -n "$REF_PID" ] && kill -CONT "$REF_PID" 2>/dev/null; stop_pid "$REF_PID"; rm -rf "$W"' EXIT
FAILS=0
fail() { echo "FAILED: $*"; FAILS=$((FAILS + 1)); }
# expect WHAT LINE KEY VALUE: the line's KEY is VALUE
expect() { local v; v=$(echo "$2" | kv "$3"); [ "$v" = "$4" ] || fail "$1: $3=$v, expected $4 (line: $2)"; }

mkdir -p "$W/U/h0" "$W/U/h1" "$W/U/h2" "$W/R" "$W/empty"
for a in h0 h1 h2; do head -c 5000 /dev/urandom >"$W/U/$a/one.bin"; head -c 9000 /dev/urandom >"$W/U/$a/two.bin"; done
start_ref "$W/port" -U "$W/U" -r "$W/R" -T 120 || exit 1

# Stored uploads are found; the same uploads looked for where they are not are lost.
out=$("$MOXFBENCH" upload 127.0.0.1:"$REF_PORT" -c 2 -n 5 -s 20000 -u 'h%d' -r "$W/R" -T 30); rc=$?
[ $rc = 0 ] || fail "upload to the floor: exit $rc"
expect "upload to the floor" "$out" files 10
expect "upload to the floor" "$out" lost 0
[ "$(find "$W/R" -type f -size 20000c -name '*_h1_f1_4.dat' | wc -l)" = 1 ] || fail "the floor did not store h1's fifth upload whole: $(ls "$W/R")"
[ -z "$(find "$W/R" -name '*.rcv')" ] || fail "the floor left .rcv files"
out=$("$MOXFBENCH" upload 127.0.0.1:"$REF_PORT" -c 2 -n 5 -s 100 -u 'h%d' -r "$W/empty" -T 30 2>/dev/null); rc=$?
expect "uploads looked for in the wrong directory" "$out" lost 10
[ $rc = 2 ] || fail "lost uploads: exit $rc, expected 2"

# A rush: every handheld uploads one file and takes its outbox, which the floor empties.
out=$("$MOXFBENCH" rush 127.0.0.1:"$REF_PORT" -c 3 -u 'h%d' -s 3000 -f r -r "$W/R" -T 30); rc=$?
[ $rc = 0 ] || fail "rush: exit $rc ($out)"
expect rush "$out" uploaded 3
expect rush "$out" fetched 6
expect rush "$out" lost 0
[ -z "$(find "$W/U" -type f)" ] || fail "rush: the outboxes still hold $(find "$W/U" -type f | tr '\n' ' ')"

# The probe: every connection answered; then a server that hangs is seen as such.
out=$("$MOXFBENCH" probe 127.0.0.1:"$REF_PORT" -P 10 -D 1 -L "$W/probe.log" -T 20); rc=$?
[ $rc = 0 ] || fail "probe: exit $rc ($out)"
expect probe "$out" unanswered 0
[ "$(echo "$out" | kv count)" -ge 50 ] || fail "probe: too few connections: $out"
[ "$(wc -l <"$W/probe.log")" = "$(echo "$out" | kv count)" ] || fail "probe: the log does not hold one line per connection"
kill -STOP "$REF_PID"
out=$("$MOXFBENCH" probe 127.0.0.1:"$REF_PORT" -P 50 -D 1 -T 2 2>/dev/null); rc=$?
kill -CONT "$REF_PID"
[ $rc = 2 ] || fail "probe of a stopped server: exit $rc, expected 2 ($out)"
[ "$(echo "$out" | kv unanswered)" -ge 10 ] || fail "probe of a stopped server: $out"
[ "$(echo "$out" | kv max_us)" -ge 1000000 ] || fail "probe of a stopped server: max below a second: $out"

[ $FAILS = 0 ] && echo "selftest: all checks passed"
exit $((FAILS > 0))
