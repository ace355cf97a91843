#!/usr/bin/env bash
# stall.sh MOXFSERV: one brick of a replica-3 GlusterFS volume stops for a
# while, as a storage server that hangs does, and the service goes on.
# On a loopback volume (scripts/gluster.sh) MoxFServ runs with its users,
# receive and lock directories on the volume (program and logs local);
# 10 clients upload 4 KiB files without a pause and a probe opens a new
# connection every 20 ms, timing the login prompt. After STALL_BEFORE
# seconds (3) one brick process (glusterfsd) gets SIGSTOP, STALL_SECS (15)
# later SIGCONT, and the run goes on STALL_AFTER seconds (5). Then the same
# against refserv's file floor, for comparison: its figures and verdicts are
# printed, not judged.
#
# Reported for each: the probe's count, p99 and max before, during and after
# the stall; the time from SIGCONT to the next upload acknowledged; uploads
# acknowledged against the files in the receive directory. Goals (exit 1 and
# a "GOAL MISSED" line when MoxFServ misses one): the prompt's p99 stays
# within STALL_P99_MS (50) in every phase; uploads resume within
# STALL_RESUME_MS (2000) of the brick's return; no acknowledged upload is
# lost. Needs root, FUSE and glusterfs-server: where they are missing it says
# so and exits 0 (SKIPPED). Takes about 90 s, a third of it the volume's
# set-up and removal.
set -u
[ $# -ge 1 ] && [ -f "$1" ] || { echo "usage: stall.sh PATH/MoxFServ" >&2; exit 64; }
MOXFSERV=$(readlink -f "$1")
BEFORE=${STALL_BEFORE:-3} STALL=${STALL_SECS:-15} AFTER=${STALL_AFTER:-5}
P99_MS=${STALL_P99_MS:-50} RESUME_MS=${STALL_RESUME_MS:-2000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
GLUSTER=$ROOT/scripts/gluster.sh

# A volume torn down just before (the stage before this one) may still have
# its glusterd on the way out: that one is waited for, ten seconds at most.
for i in $(seq 20); do
    why=$(bash "$GLUSTER" check 2>&1) && break
    case $why in *"glusterd already runs"*) sleep 0.5 ;; *) break ;; esac
done
[ -z "$why" ] || { echo "== stall.sh SKIPPED: $why"; exit 0; }
W=$(mktemp -d /var/tmp/stall.XXXXXX)
V=$(mktemp -d /tmp/moxf-stall.XXXXXX)
MOXF_PID= REF_PID= BRICK= LOAD_PIDS=
. "$(dirname "$0")/lib.sh"
cleanup() {
    # a brick left stopped would hang the volume's removal
    [ -n "$BRICK" ] && kill -CONT "$BRICK" 2>/dev/null
    for p in $LOAD_PIDS; do kill "$p" 2>/dev/null; done
    stop_pid "$MOXF_PID"; stop_pid "$REF_PID"
    bash "$GLUSTER" down "$V" >/dev/null 2>&1
    rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
tools "$MOXFSERV" || exit 1

if ! bash "$GLUSTER" up "$V" 1 2>"$W/up.log"; then
    echo "== stall.sh SKIPPED: the volume did not come up:"; tail -5 "$W/up.log"
    exit 0
fi
# shellcheck disable=SC1091
. "$V/env"
M=${MOXF_SHARED_MOUNTS%%:*}
BRICK=${MOXF_SHARED_BRICK_PIDS%% *}
[ "$(ps -o comm= -p "$BRICK" 2>/dev/null)" = glusterfsd ] || { echo "stall.sh: brick process $BRICK is not glusterfsd" >&2; exit 1; }
echo "stall.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), volume $MOXF_SHARED_VOLUME (replica 3, loopback), mount $M;" \
     "brick $BRICK stopped after ${BEFORE} s for ${STALL} s, then ${AFTER} s more"

TOTAL=$((BEFORE + STALL + AFTER))

# phase LOG WHICH STOP CONT: "n p99 max" (ms) of the probe's prompt times in
# one phase: before = answered before SIGSTOP; after = begun after SIGCONT;
# during = the rest, every connection that waited across the stop
phase() {
    awk -v w="$2" -v s="$3" -v c="$4" '{
            t = ($2 < 0 ? 1e12 : $2)   # no prompt at all: worse than any time
            p = ($2 >= 0 && $1 + $2 / 1000 < s) ? "before" : ($1 >= c ? "after" : "during")
            if (p == w) print t }' "$1" | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) { print "0 na na"; exit }
                i = int((NR * 99 + 99) / 100); printf "%d %.1f %.1f\n", NR, v[i] / 1000, v[NR] / 1000 }'
}

# run NAME PORT RECV: the load and the stall against the server on PORT; sets MISSED
run() {
    local name=$1 port=$2 recv=$3 t_stop t_cont
    "$MOXFBENCH" upload 127.0.0.1:"$port" -c 10 -s 4096 -D "$TOTAL" -u 's%d' -w bench -f u -T $((TOTAL + 30)) \
        -r "$recv" -L "$W/$name.acks" >"$W/$name.upload" 2>"$W/$name.upload.err" &
    local up=$!
    "$MOXFBENCH" probe 127.0.0.1:"$port" -P 20 -D "$TOTAL" -T $((TOTAL + 30)) -L "$W/$name.probe" \
        >"$W/$name.probeline" 2>"$W/$name.probe.err" &
    local pr=$!
    LOAD_PIDS="$up $pr"
    sleep "$BEFORE"
    t_stop=$(date +%s%3N); kill -STOP "$BRICK"
    sleep "$STALL"
    t_cont=$(date +%s%3N); kill -CONT "$BRICK"
    wait "$up" "$pr"
    LOAD_PIDS=
    local b d a acks lost files resume
    read -r -a b <<<"$(phase "$W/$name.probe" before "$t_stop" "$t_cont")"
    read -r -a d <<<"$(phase "$W/$name.probe" during "$t_stop" "$t_cont")"
    read -r -a a <<<"$(phase "$W/$name.probe" after "$t_stop" "$t_cont")"
    printf '  prompt   before: n=%s p99=%s ms max=%s ms | during: n=%s p99=%s ms max=%s ms | after: n=%s p99=%s ms max=%s ms\n' \
        "${b[@]}" "${d[@]}" "${a[@]}"
    echo "  probe    $(kv count <"$W/$name.probeline") connections, $(kv unanswered <"$W/$name.probeline") without a prompt by the end," \
         "$(kv errors <"$W/$name.probeline") failed; worst second $(kv worst_second <"$W/$name.probeline") s after the start"
    acks=$(wc -l <"$W/$name.acks" 2>/dev/null || echo 0)
    lost=$(kv lost <"$W/$name.upload")
    files=$(find "$recv" -maxdepth 1 -type f ! -name '*.rcv' | wc -l)
    resume=$(awk -v c="$t_cont" '$1 >= c { if (m == "" || $1 < m) m = $1 } END { print (m == "" ? "never" : m - c) }' "$W/$name.acks" 2>/dev/null)
    local during
    during=$(awk -v a="$t_stop" -v b="$t_cont" '$1 >= a && $1 < b' "$W/$name.acks" 2>/dev/null | wc -l)
    echo "  uploads  $acks acknowledged ($during of them during the stall), $files files in the receive directory, ${lost:-?} acknowledged but missing;" \
         "first acknowledged $([ "$resume" = never ] && echo never || echo "$resume ms") after SIGCONT"
    [ -s "$W/$name.upload.err" ] && echo "  upload client: $(head -3 "$W/$name.upload.err" | tr '\n' ' ')"
    [ -s "$W/$name.probe.err" ] && echo "  probe: $(head -3 "$W/$name.probe.err" | tr '\n' ' ')"
    MISSED=0
    local ph v
    for ph in before:b during:d after:a; do
        eval "v=\${${ph#*:}[1]}"
        if [ "$v" = na ] || awk -v x="$v" -v g="$P99_MS" 'BEGIN { exit !(x > g) }'; then
            echo "  GOAL MISSED: login prompt p99 ${ph%:*} the stall ${v} ms > ${P99_MS} ms"
            MISSED=$((MISSED + 1))
        fi
    done
    if [ "$resume" = never ] || [ "$resume" -gt "$RESUME_MS" ]; then
        echo "  GOAL MISSED: uploads resumed $([ "$resume" = never ] && echo never || echo "$resume ms") after SIGCONT (goal ${RESUME_MS} ms)"
        MISSED=$((MISSED + 1))
    fi
    if [ "${lost:-x}" != 0 ]; then
        echo "  GOAL MISSED: ${lost:-unknown number of} acknowledged uploads are not in the receive directory"
        MISSED=$((MISSED + 1))
    fi
    [ "$MISSED" = 0 ] && echo "  goals met: prompt p99 <= ${P99_MS} ms throughout, uploads back within ${RESUME_MS} ms, nothing lost"
}

accounts() { for i in $(seq 0 9); do mkdir -p "$1/s$i"; done; }

echo "== MoxFServ (judged), volume up in $SECONDS s"
D=$M/moxf
accounts "$D/U"
PM=$(free_port 23390)
start_moxf "$MOXFSERV" "$W/proj" "$PM" "$D/R" "$D/U" "$D/Locks" || exit 1
run moxf "$PM" "$D/R"
MOXF_MISSED=$MISSED
stop_pid "$MOXF_PID"; MOXF_PID=

echo "== refserv file floor (for comparison, not judged), at $SECONDS s"
D=$M/ref
accounts "$D/U"; mkdir -p "$D/R"
start_ref "$W/ref.port" -U "$D/U" -r "$D/R" || exit 1
run ref "$REF_PORT" "$D/R"
stop_pid "$REF_PID"; REF_PID=

if [ "$MOXF_MISSED" != 0 ]; then
    echo "== stall.sh: MoxFServ MISSED $MOXF_MISSED goal(s), in $SECONDS s"
    exit 1
fi
echo "== stall.sh: MoxFServ met every goal, in $SECONDS s"
exit 0
