#!/usr/bin/env bash
# A replicated GlusterFS volume on loopback, mounted several times through
# FUSE, each mount standing for one machine that shares the storage.
#
#   gluster.sh test BUILD_DIR   sets a volume up, runs the tests of several
#                               instances on it, tears it down; skips, and
#                               says why, where FUSE or GlusterFS is missing
#   gluster.sh up DIR [--default-caches] [MOUNTS]
#                               sets a volume up under DIR (bricks, MOUNTS
#                               mounts, default 4) and writes DIR/env
#   gluster.sh down DIR         unmounts and removes what "up" made
#   gluster.sh check            says why a volume cannot be had here (exit 1),
#                               or nothing (exit 0)
#
# Only one volume runs on a machine at a time: glusterd's port (24007) and
# socket are fixed. Everything listens on 127.0.0.1 only. The volume has the
# client-side caches off and the mounts no kernel caches, as
# docs/scale-out.md asks for; --default-caches leaves both as they come.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
volume=moxftest

say() { echo "gluster: $*" >&2; }
cli() { gluster --mode=script "$@"; }

# Why a volume cannot be had here, or nothing.
missing() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root (glusterd and FUSE mounts)"; return; }
  command -v glusterd >/dev/null && command -v glusterfs >/dev/null ||
    { echo "GlusterFS is not installed (Debian packages glusterfs-server, glusterfs-client)"; return; }
  [ -c /dev/fuse ] || { echo "/dev/fuse is missing"; return; }
  (exec 3<>/dev/fuse) 2>/dev/null || { echo "/dev/fuse cannot be opened"; return; }
  if ps -eo stat=,comm= | awk '$1 !~ /^Z/ && $2 == "glusterd"' | grep -q .; then
    echo "a glusterd already runs on this machine"; return
  fi
  # Bricks are named by a host name that resolves to loopback.
  local host
  host="$(hostname)"
  getent ahostsv4 "$host" | grep -q '^127\.' || { echo "host name $host does not resolve to 127.x"; return; }
}

up() {
  local dir="$1"; shift
  local caches=off mounts=4
  for a in "$@"; do
    case "$a" in
      --default-caches) caches=default ;;
      *) mounts="$a" ;;
    esac
  done
  local host
  host="$(hostname)"
  mkdir -p "$dir"/{wd,run,log,b0,b1,b2}
  cat >"$dir/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $dir/wd
    option run-directory $dir/run
    option transport-type socket
    option transport.socket.bind-address 127.0.0.1
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  glusterd -N -f "$dir/glusterd.vol" -l "$dir/log/glusterd.log" -p "$dir/glusterd.pid" \
    --log-level=WARNING &
  echo $! >"$dir/glusterd.pid"
  local i
  # Waits that only a failure waits out are a minute.
  for i in $(seq 600); do
    cli volume list >/dev/null 2>&1 && break
    sleep 0.1
  done
  cli volume create "$volume" replica 3 "$host:$dir/b0" "$host:$dir/b1" "$host:$dir/b2" force >/dev/null
  if [ "$caches" = off ]; then
    # Each of these caches lets one mount see a name, a size or content that
    # another mount has already changed.
    for o in performance.quick-read performance.open-behind performance.stat-prefetch \
             performance.write-behind; do
      cli volume set "$volume" "$o" off >/dev/null
    done
  fi
  cli volume start "$volume" >/dev/null
  local list=""
  for i in $(seq 0 $((mounts - 1))); do
    mkdir -p "$dir/m$i"
    local opts=()
    # Without fopen-keep-cache=off a file rewritten in place on another mount
    # reads as its old bytes here for as long as its pages stay cached.
    [ "$caches" = off ] &&
      opts=(--entry-timeout=0 --attribute-timeout=0 --negative-timeout=0 --fopen-keep-cache=off)
    glusterfs --volfile-server=127.0.0.1 --volfile-id="$volume" "${opts[@]}" \
      --log-file="$dir/log/m$i.log" "$dir/m$i"
    list="${list:+$list:}$dir/m$i"
  done
  # A mount answers only once the client has met the bricks.
  for i in $(seq 600); do
    touch "$dir/m0/.ready" 2>/dev/null && break
    sleep 0.1
  done
  rm -f "$dir/m0/.ready"
  local bricks
  bricks="$(cli volume status "$volume" | awk '/^Brick /{print $NF}' | tr '\n' ' ')"
  cat >"$dir/env" <<EOF
export MOXF_SHARED_MOUNTS=$list
export MOXF_SHARED_BRICK_PIDS="${bricks% }"
export MOXF_SHARED_KIND=glusterfs
export MOXF_SHARED_VOLUME=$volume
EOF
  say "volume $volume: bricks ${bricks% }, mounts $list (caches $caches)"
}

down() {
  local dir="$1" m
  for m in "$dir"/m*; do
    [ -d "$m" ] && { umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; }
  done
  cli volume stop "$volume" force >/dev/null 2>&1 || true
  cli volume delete "$volume" >/dev/null 2>&1 || true
  [ -f "$dir/glusterd.pid" ] && kill "$(cat "$dir/glusterd.pid")" 2>/dev/null || true
  # Bricks and the self-heal daemon outlive a glusterd that is killed.
  pkill -f -- "$dir/" 2>/dev/null || true
  sleep 0.5
  rm -rf "$dir"
}

run_tests() {
  local build="$1" why
  # In CI the package's own service may have started with the install; the
  # stage needs the port and the socket.
  if [ "${CI:-}" = true ] && [ "$(id -u)" -eq 0 ]; then
    systemctl stop glusterd 2>/dev/null || service glusterd stop 2>/dev/null || true
  fi
  why="$(missing)"
  if [ -n "$why" ]; then
    echo "== GlusterFS stage SKIPPED: $why"
    return 0
  fi
  local dir
  dir="$(mktemp -d /tmp/moxf-gluster.XXXXXX)"
  trap 'down "'"$dir"'"' EXIT
  if ! up "$dir"; then
    echo "== GlusterFS stage SKIPPED: the volume did not come up; glusterd's log:"
    tail -20 "$dir/log/glusterd.log" || true
    return 0
  fi
  # shellcheck disable=SC1091
  . "$dir/env"
  echo "== GlusterFS stage: volume $volume, bricks $MOXF_SHARED_BRICK_PIDS, mounts $MOXF_SHARED_MOUNTS"
  local rc=0 started=$SECONDS
  "$build/tests/e2e_tests" --gtest_filter='ScaleOutE2E.*:SharedMountE2E.*' --gtest_brief=1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "== GlusterFS stage passed in $((SECONDS - started)) s"
  else
    # The volume's own account of what went wrong goes with the failure.
    echo "== GlusterFS stage FAILED (exit $rc) in $((SECONDS - started)) s; last errors of the volume:"
    grep -h '\] E \[' "$dir"/log/*.log 2>/dev/null | tail -20 || true
  fi
  return "$rc"
}

case "${1:-}" in
  up) shift; up "$@" ;;
  down) shift; down "$@" ;;
  check) why="$(missing)"; [ -z "$why" ] || { echo "$why"; exit 1; } ;;
  test) shift; run_tests "${1:-$root/build}" ;;
  *) echo "usage: gluster.sh test BUILD_DIR | check | up DIR [--default-caches] [MOUNTS] | down DIR" >&2; exit 2 ;;
esac
