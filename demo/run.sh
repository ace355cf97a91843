#!/usr/bin/env bash
# Builds the server and runs it in the foreground on a demo program directory
# (demo/run/): account "demo" with a file waiting in its outbox (put there
# again on every run), debug log on, port 2066 unless MOXF_PORT says
# otherwise (on every run). The password is made once, at random, and
# printed. Ctrl-C stops the server.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j2 --target MoxFServ moxfclient

run="$root/demo/run"
port="${MOXF_PORT:-2066}"
umask 077
mkdir -p "$run/MoxUsers/demo"
rm -f "$run/MoxFServ"  # older demos ran a copy of the program from here
if [ ! -f "$run/FServer.ini" ]; then
  password="$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 12)"
  printf '[Setup]\r\nPort=%s\r\nPassword=%s\r\nDebugLog=1\r\nFileSequence=1\r\n' \
    "$port" "$password" > "$run/FServer.ini"
elif [ -n "${MOXF_PORT:-}" ]; then
  sed -i "s/^Port=.*\r\$/Port=$MOXF_PORT\r/" "$run/FServer.ini"
fi
# The outbox is emptied by every fetch: each run queues the file again.
printf 'Welcome to the file exchange.\r\n' > "$run/MoxUsers/demo/welcome.txt"
cp "$root/demo/TimeZone.ini" "$run/TimeZone.ini"
password="$(sed -n 's/^Password=\(.*\)\r$/\1/p' "$run/FServer.ini")"
port="$(sed -n 's/^Port=\(.*\)\r$/\1/p' "$run/FServer.ini")"
cat <<MSG
Demo server in $run
  port      $port
  account   demo
  password  $password
  log       $run/log/
Try, in another terminal:
  export MOXF_PASSWORD='$password'
  $root/build/moxfclient --port $port --account demo upload README.md
  $root/build/moxfclient --port $port --account demo fetch /tmp/demo-inbox
Ctrl-C stops the server.
MSG
exec "$root/build/MoxFServ" --dir "$run"
