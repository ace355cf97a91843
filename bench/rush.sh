#!/usr/bin/env bash
# rush.sh MOXFSERV [N]: N handhelds (default 10000) sync at the same moment,
# first against refserv's file floor, then against MoxFServ. Each handheld
# has its own account h<i> with one 4 KiB file waiting in its outbox, and
# does one cycle: connect, prompt, login, upload one 4 KiB file, ask the
# outbox, take what is there, close (moxfbench rush). Prints each server's
# line (total time, prompt and login p50/p99 counted from the connect,
# uploads, files fetched, errors, uploads acknowledged but missing from the
# receive directory) and the ratio of total times MoxFServ/floor (lower is
# better; 1.00 is the floor).
# RUSH_SPREAD=T spreads the starts evenly over T seconds instead of all at
# once; RUSH_ROOT=DIR puts both servers' data under DIR. Raises the
# descriptor limit (as root up to the kernel's maximum) for every program it
# starts. Exit 2 when MoxFServ lost an upload, failed a handheld or missed a
# delivery; the floor's failures are only printed.
set -u
[ $# -ge 1 ] && [ -f "$1" ] || { echo "usage: rush.sh PATH/MoxFServ [N]" >&2; exit 64; }
MOXFSERV=$(readlink -f "$1"); N=${2:-10000}; SPREAD=${RUSH_SPREAD:-0}
W=$(mktemp -d /var/tmp/rush.XXXXXX)
S=$W
[ -n "${RUSH_ROOT:-}" ] && { S=$(mktemp -d "$RUSH_ROOT/rush.XXXXXX") || exit 1; }
MOXF_PID= REF_PID=
. "$(dirname "$0")/lib.sh"
trap 'stop_pid "$REF_PID"; stop_pid "$MOXF_PID"; rm -rf "$W" "$S"' EXIT
trap 'exit 130' INT TERM
tools "$MOXFSERV" || exit 1

# A descriptor per handheld on each side, and the server's reserve.
[ "$(id -u)" = 0 ] && ulimit -Hn "$(cat /proc/sys/fs/nr_open)" 2>/dev/null
ulimit -n "$(ulimit -Hn)"
# MoxFServ admits (limit - limit/16) / 4 connections at a time by default;
# the handhelds beyond wait in the listen queue, which shows in their times.
echo "rush.sh: descriptor limit $(ulimit -n): MoxFServ admits $((($(ulimit -n) - $(ulimit -n) / 16) / 4)) connections at a time" >&2

head -c 4096 /dev/urandom >"$W/out.bin"
touch -d "-2 min" "$W/out.bin"
for t in ref moxf; do
    mkdir -p "$S/$t/U" "$S/$t/R"
    (cd "$S/$t/U" && seq -f 'h%.0f' 0 $((N - 1)) | xargs mkdir)
    # one writer fills a thousand outboxes at a time; the files are settled
    (cd "$S/$t/U" && seq -f 'h%.0f/waiting.bin' 0 $((N - 1)) |
        xargs -n 1000 sh -c 'tee "$@" <"$0" >/dev/null' "$W/out.bin" &&
        seq -f 'h%.0f/waiting.bin' 0 $((N - 1)) | xargs touch -d "-2 min")
done
sync

start_ref "$W/ref.port" -U "$S/ref/U" -r "$S/ref/R" || exit 1
PM=$(free_port 23290)
start_moxf "$MOXFSERV" "$W/proj" "$PM" "$S/moxf/R" "$S/moxf/U" "$W/proj/Locks" || exit 1

rush() { # port receive-dir -> moxfbench's line
    "$MOXFBENCH" rush 127.0.0.1:"$1" -c "$N" -S "$SPREAD" -u 'h%d' -w bench -s 4096 -f r -r "$2" -T 600 2>>"$W/rush.err"
}
echo "rush.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), $N handhelds, $([ "$SPREAD" = 0 ] && echo 'all at once' || echo "spread over $SPREAD s"), descriptor limit $(ulimit -n), storage $(stat -f -c %T "$S")"
F=$(rush "$REF_PORT" "$S/ref/R")
stop_pid "$REF_PID"; REF_PID=
sync
M=$(rush "$PM" "$S/moxf/R")
echo "floor: $F"
echo "moxf:  $M"
echo "time ratio moxf/floor: $(ratio "$(echo "$M" | kv secs)" "$(echo "$F" | kv secs)")   login p99 ratio: $(ratio "$(echo "$M" | kv login_p99_us)" "$(echo "$F" | kv login_p99_us)")"
bad=0
for who in floor moxf; do
    line=$F
    [ $who = moxf ] && line=$M
    up=$(echo "$line" | kv uploaded) got=$(echo "$line" | kv fetched) lost=$(echo "$line" | kv lost) err=$(echo "$line" | kv errors)
    if [ "${up:-0}" != "$N" ] || [ "${got:-0}" != "$N" ] || [ "${lost:-1}" != 0 ] || [ "${err:-1}" != 0 ]; then
        echo "rush.sh: $who: of $N handhelds, ${up:-0} uploads acknowledged, ${got:-0} outbox files taken, ${lost:-?} acknowledged uploads missing, ${err:-?} errors"
        [ $who = moxf ] && bad=1
    fi
done
[ -s "$W/rush.err" ] && { echo "first client errors:"; head -5 "$W/rush.err"; }
if [ $bad = 0 ]; then echo "rush.sh: MoxFServ served every handheld, no upload lost"; fi
exit $((bad * 2))
