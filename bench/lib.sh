# lib.sh - what floor.sh, rush.sh and stall.sh share (sourced, not run):
# the tools (refserv, moxfbench) found beside the server's build or compiled
# from bench/ into the work directory, free ports, MoxFServ in a program
# directory of its own with its data wherever the caller says, refserv, and
# reading moxfbench's key=value lines. Every server listens on 127.0.0.1 only.
# The caller sets W (a work directory it removes) before it calls these.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# tools SERVER_BIN: sets REFSERV and MOXFBENCH; the build's own when they are
# beside the server (BUILD/bench/tools), else compiled from the sources here.
tools() {
    local t
    t=$(dirname "$1")/bench/tools
    if [ -x "$t/refserv" ] && [ -x "$t/moxfbench" ]; then
        REFSERV=$t/refserv MOXFBENCH=$t/moxfbench
        return 0
    fi
    REFSERV=$W/refserv MOXFBENCH=$W/moxfbench
    cc -O2 -pthread -o "$REFSERV" "$BENCH_DIR/refserv.c" && cc -O2 -pthread -o "$MOXFBENCH" "$BENCH_DIR/moxfbench.c"
}

# Whether something listens on 127.0.0.1:PORT (a connection that is closed
# at once; bash's /dev/tcp, so that no network tool is needed).
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port nobody listens on, from $1 up.
free_port() {
    local p=$1
    while listening "$p"; do p=$((p + 1)); done
    echo "$p"
}

# Waits (a minute at most: only a failure waits it out) until PORT listens.
wait_listen() {
    local i
    for i in $(seq 600); do
        listening "$1" && return 0
        sleep 0.1
    done
    return 1
}

# start_moxf BIN PROGDIR PORT RECV USERS LOCKS: copies the server into
# PROGDIR, writes its settings (account password "bench", no debug log) and
# starts it; sets MOXF_PID. Its logs stay in PROGDIR/log.
start_moxf() {
    local bin=$1 dir=$2 port=$3
    mkdir -p "$dir" "$4" "$5" "$6"
    cp "$bin" "$dir/MoxFServ"
    printf '[Setup]\r\nPort=%s\r\nListenAddress=127.0.0.1\r\nPassword=bench\r\nReceiveFiles=%s/\r\nUsersDir=%s/\r\nLockDir=%s/\r\nDebugLog=0\r\n' \
        "$port" "$4" "$5" "$6" >"$dir/FServer.ini"
    (cd "$dir" && exec ./MoxFServ >"$dir/stdout.log" 2>&1) &
    MOXF_PID=$!
    wait_listen "$port" || { echo "MoxFServ did not listen on $port; its output:" >&2; tail -5 "$dir/stdout.log" >&2; return 1; }
}

# start_ref PORTFILE ARGS...: starts refserv on a free port (written to
# PORTFILE); sets REF_PID and REF_PORT.
start_ref() {
    local pf=$1 i
    shift
    rm -f "$pf"
    "$REFSERV" -p 0 -o "$pf" "$@" 2>>"$W/refserv.log" &
    REF_PID=$!
    for i in $(seq 600); do [ -s "$pf" ] && break; sleep 0.1; done
    REF_PORT=$(cat "$pf" 2>/dev/null) || { echo "refserv did not start; its output:" >&2; cat "$W/refserv.log" >&2; return 1; }
}

# Stops a server this script started (SIGTERM, then SIGKILL after 10 s).
stop_pid() {
    local i
    [ -n "${1:-}" ] || return 0
    kill "$1" 2>/dev/null || return 0
    for i in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 0
}

# The value of KEY in a key=value line on stdin.
kv() { tr ' ' '\n' | awk -F= -v k="$1" '$1==k{print $2; exit}'; }

# The median of the numbers in FILE, one a line.
median() { sort -g "$1" | awk '{a[NR]=$1} END{if (NR==0) print "na"; else print (NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2}'; }

# A / B with two decimals, or "na".
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{if (a+0 == 0 && a != "0" || b+0 == 0) print "na"; else printf "%.2f", a/b}'; }
