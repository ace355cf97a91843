#!/usr/bin/env bash
# run.sh - runs every benchmark program of a build (BUILD/bench/*, built by
# the normal CMake build) and prints one short table of their results.
# Builds nothing itself: build first (cmake --build build -j2).
#
# usage: bash bench/run.sh [--quick] [--reps N] [--all] [--vs OTHER_SERVER]
#                          [--save FILE] [--baseline FILE] [--root DIR]
#                          [BUILD_DIR]
#
#   BUILD_DIR   default build/; the server measured is BUILD_DIR/MoxFServ,
#               or $MOXF_SERVER when set.
#   --quick     smaller workloads (passes -q to every program; some 10 s).
#   --reps N    run everything N times and show medians (default 1).
#   --all       show every number the programs print, not only the results.
#   --vs PATH   also measure another server program (say the build of the
#               code before your change), alternated with this one in every
#               repetition, and print the ratio this/other.
#   --save FILE write the medians to FILE (lines "program key value").
#   --baseline FILE  compare with a FILE saved before: ratio now/before.
#   --root DIR  put the servers' receive, users and lock directories (and
#               disk_floor's files) under DIR, say a network mount, as
#               $MOXF_BENCH_ROOT does; their program directories stay in /tmp.
#
# Before and after a change:
#   bash bench/run.sh --reps 3 --save /tmp/before.txt     # old code, built
#   ... change, rebuild ...
#   bash bench/run.sh --reps 3 --baseline /tmp/before.txt
# or both servers in one run, which a busy machine disturbs less:
#   bash bench/run.sh --reps 3 --vs /path/to/old/build/MoxFServ
#
# Within one program the figures are ratios too: delivery_vs_bare (delivery
# against a bare loopback sender), small_vs_floor (4 KiB uploads against what
# the disk allows for durable small files, see disk_floor).
#
# MoxFServ against the file floor (refserv, built here), alternated, with
# ratios: bash bench/floor.sh build/MoxFServ 5; many handhelds at once:
# bash bench/rush.sh build/MoxFServ; a stalled storage brick: bench/stall.sh
# (see bench/README.md).
# For the wider picture, the same kind of workloads against the protocol's
# limit without file work (nullserv) and an FTP server (vsftpd), with the
# ratios MoxF/nullserv and MoxF/vsftpd, use the shared kit (needs gcc,
# vsftpd, lftp; see ../shared/bench/README.md):
#   bash ../shared/bench/compare.sh --quick build/MoxFServ        # under a minute
#   bash ../shared/bench/compare.sh --reps 3 build/MoxFServ       # 2-5 minutes
# Its (a) upload, (b) and (c) rows measure what upload_rate measures here
# (upload_rate times from after login, compare.sh from the first connect).
set -u
export LC_ALL=C

QUICK="" REPS=1 ALL=0 VS="" SAVE="" BASE="" BUILD=build
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) QUICK=-q ;;
    --reps) REPS=$2; shift ;;
    --all) ALL=1 ;;
    --vs) VS=$2; shift ;;
    --save) SAVE=$2; shift ;;
    --baseline) BASE=$2; shift ;;
    --root) export MOXF_BENCH_ROOT=$2; shift ;;
    -h | --help) sed -n '2,42p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 64 ;;
    *) BUILD=$1 ;;
    esac
    shift
done
die() { echo "run.sh: $*" >&2; exit 1; }
abspath() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

[ -d "$BUILD/bench" ] || die "no $BUILD/bench: build first (cmake -S . -B $BUILD && cmake --build $BUILD -j2)"
THIS=${MOXF_SERVER:-$BUILD/MoxFServ}
[ -f "$THIS" ] || die "no server program $THIS (build it, or set MOXF_SERVER)"
THIS=$(abspath "$THIS")
if [ -n "$VS" ]; then
    [ -f "$VS" ] || die "no server program $VS"
    VS=$(abspath "$VS")
fi
[ -n "$VS" ] && [ -n "$BASE" ] && die "--vs and --baseline do not go together"
[ -z "$BASE" ] || [ -f "$BASE" ] || die "no baseline file $BASE"
if [ -n "${MOXF_BENCH_ROOT:-}" ]; then
    [ -d "$MOXF_BENCH_ROOT" ] || die "no storage root $MOXF_BENCH_ROOT"
    MOXF_BENCH_ROOT=$(cd "$MOXF_BENCH_ROOT" && pwd)
fi
mapfile -t PROGS < <(find "$BUILD/bench" -maxdepth 1 -type f -perm -u+x | sort)
[ ${#PROGS[@]} -gt 0 ] || die "no benchmark programs in $BUILD/bench"

W=$(mktemp -d /tmp/moxf-run.XXXXXX)
trap 'rm -rf "$W"' EXIT
trap 'exit 130' INT TERM

run_one() { # label server program
    local name out rc
    name=$(basename "$3")
    echo "  $name ($1)" >&2
    out=$(MOXF_SERVER=$2 timeout 900 "$3" $QUICK 2>"$W/stderr")
    rc=$?
    echo "$out" | awk -F= -v p="$name" 'NF == 2 && $2 ~ /^-?[0-9.]+$/ { print p, $1, $2 }' >>"$W/$1.raw"
    if [ $rc != 0 ]; then
        echo "$name ($1): exit status $rc: $(tail -2 "$W/stderr" | tr '\n' ' ')" >>"$W/failures"
    fi
}

for r in $(seq 1 "$REPS"); do
    echo "repetition $r/$REPS" >&2
    for p in "${PROGS[@]}"; do
        if [ -z "$VS" ]; then
            run_one this "$THIS" "$p"
        elif [ $((r % 2)) = 1 ]; then
            run_one other "$VS" "$p"; run_one this "$THIS" "$p"
        else
            run_one this "$THIS" "$p"; run_one other "$VS" "$p"
        fi
    done
done

medians() { # raw file -> "program key median" in first-seen order
    [ -f "$1" ] || return 0
    awk '{ k = $1 " " $2; if (!(k in n)) order[++m] = k; v[k, ++n[k]] = $3 }
        END { for (i = 1; i <= m; i++) { k = order[i]; c = n[k]
            for (a = 1; a <= c; a++) s[a] = v[k, a]
            for (a = 2; a <= c; a++) { x = s[a]; for (b = a - 1; b >= 1 && s[b] > x; b--) s[b + 1] = s[b]; s[b + 1] = x }
            med = (c % 2) ? s[(c + 1) / 2] : (s[c / 2] + s[c / 2 + 1]) / 2
            print k, med } }' "$1"
}
medians "$W/this.raw" >"$W/this.med"
[ -n "$SAVE" ] && cp "$W/this.med" "$SAVE"
REF="" REFNAME=""
if [ -n "$VS" ]; then REF=$W/other.med REFNAME="other"; medians "$W/other.raw" >"$REF"; fi
if [ -n "$BASE" ]; then REF=$BASE REFNAME="before"; fi

# The results: rates, times, shares, memory per connection, thread count, errors.
SHOW='(_MBps|_per_s|_us|_pct|_per_conn|_all_s|_threads)$|_vs_|^errors$'
[ "$ALL" = 1 ] && SHOW='.'

echo
echo "MoxFServ benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $REPS repetition(s)$([ $REPS -gt 1 ] && echo ', medians')$([ -n "$QUICK" ] && echo ', quick')"
echo "this: $THIS${VS:+; other: $VS}${BASE:+; before: $BASE}"
[ -n "${MOXF_BENCH_ROOT:-}" ] && echo "storage root: $MOXF_BENCH_ROOT ($(stat -f -c %T "$MOXF_BENCH_ROOT"))"
echo
awk -v show="$SHOW" -v refname="$REFNAME" -v reffile="$REF" '
    function fmt(x,  a) { a = x < 0 ? -x : x
        return (a >= 100 || x == int(x)) ? sprintf("%.0f", x) : a >= 10 ? sprintf("%.1f", x) : sprintf("%.3g", x) }
    BEGIN {
        if (reffile != "") while ((getline line < reffile) > 0) { split(line, f, " "); ref[f[1] " " f[2]] = f[3] }
        if (refname == "") { print "| program | result | value |"; print "|---|---|---:|" }
        else { print "| program | result | " refname " | this | this/" refname " |"; print "|---|---|---:|---:|---:|" }
    }
    $2 !~ show { next }
    refname == "" { print "| " $1 " | " $2 " | " fmt($3) " |"; next }
    { k = $1 " " $2; r = "-"; o = "-"
      if (k in ref) { o = fmt(ref[k]); if (ref[k] + 0 != 0) r = sprintf("%.3g", $3 / ref[k]) }
      print "| " $1 " | " $2 " | " o " | " fmt($3) " | " r " |" }
' "$W/this.med"
echo
echo "MB = 10^6 bytes. Higher is better for MBps, per_s and _vs_; lower for _us, _pct, _per_conn, _all_s."
if [ -f "$W/failures" ]; then
    echo "runs that ended with an error (their figures are in the table all the same):"
    sed 's/^/  /' "$W/failures"
    exit 2
fi
exit 0
