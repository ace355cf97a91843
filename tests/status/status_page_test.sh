#!/usr/bin/env bash
# The status page in a real browser: the server runs with the page on, in a
# temporary program directory on free ports; two handhelds sync with
# moxfclient, the back office queues a file for one of them, and headless
# Chromium loads the page. The table must list both accounts with their
# last sync and show the waiting file; a hostile account name must stay
# text; a filter in the address hides the other rows. The DOM and a
# screenshot are kept in OUT_DIR.
# Usage: status_page_test.sh BUILD_DIR OUT_DIR   (exit 77: no chromium)
set -euo pipefail
build="$1" out="$2"
browser="$(command -v chromium || command -v chromium-browser || true)"
if [ -z "$browser" ]; then
  echo "status page test SKIPPED: no chromium (scripts/deps.sh installs it)"
  exit 77
fi
work="$(mktemp -d)"
pid=0
cleanup() {
  if [ "$pid" -ne 0 ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ ! -f "$work/server.err" ] || cat "$work/server.err" >&2; exit 1; }
mkdir -p "$out"
rm -f "$out"/fleet.png "$out"/fleet.html "$out"/filtered.html

free_port() {
  local low p
  low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  for _ in $(seq 50); do
    p="$(shuf -i 10000-$((low - 1)) -n 1)"
    if ! (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then echo "$p"; return; fi
  done
  fail "no free port"
}

# A GET over loopback with bash alone; prints the body.
get() {
  exec 3<>/dev/tcp/127.0.0.1/"$status_port"
  printf 'GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' "$1" >&3
  sed '1,/^\r$/d' <&3
  exec 3<&-
}

app="$work/app"
odd='<i onclick=alert(1)>&"'"'"
mkdir -p "$app/MoxUsers/alpha" "$app/MoxUsers/beta" "$app/MoxUsers/$odd" "$work/inbox"
port="$(free_port)"
status_port="$(free_port)"
[ "$port" != "$status_port" ] || status_port="$(free_port)"
printf '[Setup]\r\nPassword=secret\r\nPort=%s\r\nStatusPort=%s\r\n' "$port" "$status_port" \
  >"$app/FServer.ini"
printf 'office file\n' >"$app/MoxUsers/beta/price-list.csv"

"$build/MoxFServ" --dir "$app" >"$work/server.out" 2>"$work/server.err" &
pid=$!
# A minute for the start: only a failure waits it out.
for _ in $(seq 1200); do
  (exec 3<>/dev/tcp/127.0.0.1/"$status_port") 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the server ended at its start"
  sleep 0.05
done

export MOXF_PASSWORD=secret
printf 'scan 1\n' >"$work/scan1.txt"
"$build/moxfclient" --port "$port" --account alpha upload "$work/scan1.txt" >/dev/null ||
  fail "alpha's upload"
"$build/moxfclient" --port "$port" --account beta fetch "$work/inbox" >/dev/null ||
  fail "beta's fetch"
[ -f "$work/inbox/price-list.csv" ] || fail "beta did not get its file"
# The back office queues a file for alpha after its sync.
printf 'order 17\n' >"$app/MoxUsers/alpha/order-17.txt"

# The record takes its events about once a second.
synced() {
  case "$json" in *'"account":"alpha","home":true,"last_login":{'*) ;; *) return 1 ;; esac
  case "$json" in *'"account":"beta","home":true,"last_login":{'*) ;; *) return 1 ;; esac
}
for _ in $(seq 600); do
  json="$(get /status.json)"
  synced && break
  sleep 0.05
done
synced || fail "status.json lacks a sync: $json"

run_browser() {
  # A profile of its own in the temporary directory; no sandbox as root.
  timeout 120 "$browser" --headless --no-sandbox --disable-gpu --no-first-run \
    --user-data-dir="$work/profile" --window-size=1400,600 "$@" 2>>"$work/browser.err"
}
run_browser --dump-dom "http://127.0.0.1:$status_port/" >"$out/fleet.html" ||
  fail "chromium could not load the page: $(tail -5 "$work/browser.err")"
run_browser --screenshot="$out/fleet.png" "http://127.0.0.1:$status_port/" >/dev/null ||
  fail "chromium could not take the screenshot"
[ -s "$out/fleet.png" ] || fail "no screenshot"

dom="$(tr -d '\n' <"$out/fleet.html")"
row() { # the table row of account $1, as the browser built it
  grep -o "<tr data-name=\"$1\"[^>]*>.*" <<<"$dom" | sed 's#</tr>.*##'
}
alpha="$(row alpha)" beta="$(row beta)"
[ -n "$alpha" ] || fail "no row for alpha"
[ -n "$beta" ] || fail "no row for beta"
for r in "$alpha" "$beta"; do
  grep -Eq '<td class="sync">[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}</td>' <<<"$r" ||
    fail "a row without its last sync: $r"
done
grep -q 'class="waits"' <<<"$alpha" || fail "alpha's row is not marked as waiting: $alpha"
grep -q '<td class="waiting">1 file(s), 9 B' <<<"$alpha" || fail "alpha's waiting file: $alpha"
grep -q '<td class="waiting">-</td>' <<<"$beta" || fail "beta has nothing waiting: $beta"
# The hostile name is text in the table, never an element or a handler.
grep -q '&lt;i onclick=alert(1)&gt;&amp;' <<<"$dom" || fail "the odd account is not shown as text"
if grep -q '<i onclick' <<<"$dom"; then fail "an account name became an element"; fi

# A filter in the address hides the other rows.
run_browser --dump-dom "http://127.0.0.1:$status_port/#bet" >"$out/filtered.html" ||
  fail "chromium could not load the filtered page"
filtered="$(tr -d '\n' <"$out/filtered.html")"
grep -q '<tr data-name="alpha"[^>]*hidden' <<<"$filtered" || fail "the filter left alpha shown"
if grep -q '<tr data-name="beta"[^>]*hidden' <<<"$filtered"; then fail "the filter hid beta"; fi

echo "status page test passed; screenshot: $out/fleet.png"
