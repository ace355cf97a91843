#!/usr/bin/env bash
# The demo, run twice as a user would, in a copy of its folder: each run has
# welcome.txt waiting in the outbox and serves on the MOXF_PORT of that run.
# The build and the package installation are stood in for (this build's
# programs are used), so nothing outside a temporary folder is touched.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1" build="$2"
work="$(mktemp -d)"
pid=0
cleanup() { [ "$pid" -eq 0 ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$work/root"
mkdir -p "$root/demo" "$root/scripts" "$root/build" "$work/bin"
cp "$src/demo/run.sh" "$src/demo/TimeZone.ini" "$root/demo/"
printf '#!/bin/sh\nexit 0\n' > "$root/scripts/deps.sh"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/cmake"  # the programs are built already
chmod +x "$work/bin/cmake"
ln -s "$build/MoxFServ" "$root/build/MoxFServ"

# A free port below the range the system hands out itself.
free_port() {
  local low p
  low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  for _ in $(seq 50); do
    p="$(shuf -i 10000-$((low - 1)) -n 1)"
    if ! (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then echo "$p"; return; fi
  done
  fail "no free port"
}

for round in 1 2; do
  port="$(free_port)"
  MOXF_PORT="$port" PATH="$work/bin:$PATH" bash "$root/demo/run.sh" >"$work/out$round" 2>&1 &
  pid=$!
  # A minute before the start counts as failed: only a failure waits it out.
  for _ in $(seq 1200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || fail "round $round: the demo ended: $(cat "$work/out$round")"
    sleep 0.05
  done
  password="$(sed -n 's/^  password  //p' "$work/out$round")"
  grep -q "^  port      $port\$" "$work/out$round" || fail "round $round: not told port $port"
  MOXF_PASSWORD="$password" "$build/moxfclient" --port "$port" --account demo fetch "$work/in$round" \
    >"$work/fetch$round" || fail "round $round: fetch: $(cat "$work/fetch$round")"
  grep -q "Welcome to the file exchange." "$work/in$round/welcome.txt" ||
    fail "round $round: welcome.txt not delivered: $(cat "$work/fetch$round")"
  kill -INT "$pid"
  wait "$pid" || true
  pid=0
done
echo "demo ok"
