#!/usr/bin/env bash
# floor.sh MOXFSERV [REPS]: MoxFServ side by side with the file floor, refserv
# doing the least file work the behaviour needs in the plainest way (a
# blocking thread per connection; open, fstat, pread, unlink and close per
# delivered file; write, fdatasync, rename and a directory fsync per stored
# upload). Both runs of a repetition follow each other (the order alternates),
# so a busy machine slows both alike; one line per workload: the medians of
# floor and MoxFServ, their ratio (MoxFServ/floor, higher is better; 1.00 is
# the floor), the CPU ticks of each server, and every figure.
#   dn_small  500 x 4 KiB fetched by one connection      files_per_s
#   up_small  500 x 4 KiB uploaded by one connection     files_per_s
#   conc      50 connections x 20 x 64 KiB uploaded       files_per_s
#   dn_big    one 64 MiB file fetched                     MBps
#   up_big    one 64 MiB file uploaded                    MBps
# FLOOR_ROOT=DIR puts both servers' outboxes and receive directories under DIR
# (a mount of shared storage, say; outbox files are dated two minutes back,
# as settled files are); programs and logs stay local. FLOOR_ONLY="dn_small
# conc" runs only the workloads named. FLOOR_FAIR=1 adds to the floor's
# deliveries the writer checks this server's behaviour requires (refserv -l:
# a read lease while a file is read, a stat and a lease before its unlink),
# so that the download ratios compare like with like. Exit 2 when a run failed or an
# acknowledged upload is missing from the receive directory.
set -u
[ $# -ge 1 ] && [ -f "$1" ] || { echo "usage: floor.sh PATH/MoxFServ [REPS]" >&2; exit 64; }
MOXFSERV=$(readlink -f "$1"); REPS=${2:-5}
W=$(mktemp -d /var/tmp/floor.XXXXXX)
S=$W
[ -n "${FLOOR_ROOT:-}" ] && { S=$(mktemp -d "$FLOOR_ROOT/floor.XXXXXX") || exit 1; }
MOXF_PID= REF_PID=
. "$(dirname "$0")/lib.sh"
trap 'stop_pid "$REF_PID"; stop_pid "$MOXF_PID"; rm -rf "$W" "$S"' EXIT
trap 'exit 130' INT TERM
tools "$MOXFSERV" || exit 1

# Each server has its own tree of the same shape: U/<account>/ outboxes, R/ receive.
mkdir -p "$S/data/small" "$S/ref/U" "$S/ref/R" "$S/moxf/U" "$S/moxf/R"
for t in ref moxf; do
    for a in small big bench $(seq -f 'acct%g' 0 49); do mkdir -p "$S/$t/U/$a"; done
done
for i in $(seq -w 1 500); do head -c 4096 /dev/urandom >"$S/data/small/s$i.bin"; done
head -c 67108864 /dev/urandom >"$S/data/big.bin"
touch -d "-2 min" "$S"/data/small/* "$S/data/big.bin"

fair=()
[ "${FLOOR_FAIR:-0}" = 1 ] && fair=(-l)
start_ref "$W/ref.port" -U "$S/ref/U" -r "$S/ref/R" -m 1000 "${fair[@]}" || exit 1
PM=$(free_port 23190)
start_moxf "$MOXFSERV" "$W/proj" "$PM" "$S/moxf/R" "$S/moxf/U" "$W/proj/Locks" || exit 1

run() { # server workload -> the workload's figure; the whole line in $W/last
    local s=$1 w=$2 port=$PM out
    [ "$s" = ref ] && port=$REF_PORT
    local u=$S/$s/U r=$S/$s/R
    case $w in
    dn_small) rm -f "$u/small/"*; ln "$S"/data/small/* "$u/small/"; sync
              out=$("$MOXFBENCH" fetch 127.0.0.1:"$port" -n 500 -u small -w bench -T 120) ;;
    dn_big)   rm -f "$u/big/"*; ln "$S/data/big.bin" "$u/big/"; sync
              out=$("$MOXFBENCH" fetch 127.0.0.1:"$port" -n 1 -u big -w bench -T 120) ;;
    up_small) rm -f "$r/"*; sync
              out=$("$MOXFBENCH" upload 127.0.0.1:"$port" -n 500 -s 4096 -u bench -w bench -T 120 -r "$r") ;;
    up_big)   rm -f "$r/"*; sync
              out=$("$MOXFBENCH" upload 127.0.0.1:"$port" -n 1 -s 67108864 -u bench -w bench -T 120 -r "$r") ;;
    conc)     rm -f "$r/"*; sync
              out=$("$MOXFBENCH" upload 127.0.0.1:"$port" -c 50 -n 20 -s 65536 -u 'acct%d' -w bench -T 120 -r "$r") ;;
    esac
    local rc=$?
    echo "$out" >"$W/last"
    if [ $rc != 0 ]; then
        echo "floor.sh: $w on $s failed (exit $rc): $out" >&2
        touch "$W/failed"  # run is in a subshell: the mark outlives it
    fi
    case $w in
    dn_small | up_small | conc) echo "$out" | kv files_per_s ;;
    *) echo "$out" | kv MBps ;;
    esac
}
cpu() { awk '{print $14+$15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

echo "floor.sh: $(date -u '+%Y-%m-%d %H:%M UTC'), $REPS repetition(s),$([ "${FLOOR_FAIR:-0}" = 1 ] && echo " the floor with the writer checks,") storage $(stat -f -c %T "$S") ($S)"
for w in ${FLOOR_ONLY:-dn_small up_small conc dn_big up_big}; do
    : >"$W/$w.ref"; : >"$W/$w.moxf"; : >"$W/$w.ref.cpu"; : >"$W/$w.moxf.cpu"
    for r in $(seq 1 "$REPS"); do
        order="ref moxf"
        [ $((r % 2)) = 0 ] && order="moxf ref"
        for s in $order; do
            p=$REF_PID
            [ "$s" = moxf ] && p=$MOXF_PID
            c0=$(cpu "$p"); v=$(run "$s" "$w"); c1=$(cpu "$p")
            echo "${v:-0}" >>"$W/$w.$s"; echo $((c1 - c0)) >>"$W/$w.$s.cpu"
        done
    done
    n=$(median "$W/$w.ref"); m=$(median "$W/$w.moxf")
    printf '%-9s floor %10s  moxf %10s  ratio %5s   cpu ticks floor %s moxf %s   all: %s| %s\n' "$w" "$n" "$m" \
        "$(ratio "$m" "$n")" "$(median "$W/$w.ref.cpu")" "$(median "$W/$w.moxf.cpu")" \
        "$(tr '\n' ' ' <"$W/$w.ref")" "$(tr '\n' ' ' <"$W/$w.moxf")"
done
echo "units: files_per_s (dn_small up_small conc), MBps = 10^6 bytes/s (dn_big up_big); ratio = moxf/floor"
[ ! -e "$W/failed" ] || { echo "floor.sh: some runs failed or lost uploads (see above)"; exit 2; }
exit 0
