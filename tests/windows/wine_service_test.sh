#!/usr/bin/env bash
# The Windows program as a real service under Wine: installed with /install,
# started with "net start", used by the native client over 127.0.0.1 on a
# free port, paused, continued and interrogated through the service manager
# by moxf_svcctl.exe, stopped with "net stop" (the message log then ends with
# "End Log"), and removed with /uninstall.
#   wine_service_test.sh WINDOWS_BUILD_DIR LINUX_MOXFCLIENT
set -euo pipefail
bw="$(cd "$1" && pwd)"
client="$2"
for f in "$bw/MoxFServ.exe" "$bw/tests/moxf_svcctl.exe" "$client"; do
  [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
done

work="$(mktemp -d /tmp/moxf-wine-svc.XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
started_server=0
cleanup() {
  local rc=$?
  if [ "$started_server" = 1 ]; then
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || true
  fi
  if [ $rc -ne 0 ] && [ -d "$work/app/log" ]; then
    echo "--- message log" >&2
    cat "$work"/app/log/FServer*.log >&2 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }
w() { timeout 120 wine "$@" 2>/dev/null | tr -d '\r'; }
# With standard error, for the failure messages.
w2() { timeout 120 wine "$@" 2>&1 | tr -d '\r'; }

# A port nothing listens on.
port=""
for _ in $(seq 50); do
  p=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[ -n "$port" ] || fail "no free port"

step "wine prefix"
# The first boot of a new prefix leaves two service managers running, each
# with a registry of its own; a second boot of the made prefix starts one.
# The server is kept running (-p): services live only as long as it does.
mkdir -p "$WINEPREFIX"
started_server=1
timeout 300 wineboot -i >/dev/null 2>&1 || fail "wineboot -i"
timeout 60 wineserver -k >/dev/null 2>&1 || true
timeout 60 wineserver -w >/dev/null 2>&1 || true
wineserver -p
timeout 120 wineboot >/dev/null 2>&1 || fail "wineboot"

step "program directory"
app="$work/app"
mkdir -p "$app/MoxUsers/john"
cp "$bw/MoxFServ.exe" "$app/"
printf '[Setup]\r\nPassword=secret\r\nDebugLog=1\r\nPort=%s\r\nStopGraceSeconds=1\r\n' "$port" >"$app/FServer.ini"
printf 'for the handheld\n' >"$app/MoxUsers/john/outbox.txt"
svcctl() { w "$bw/tests/moxf_svcctl.exe" MoxalFServer "$@"; }

step "install"
# A wine that ends without a word from the program (its service manager
# still settling after the boot, a slow machine) is given one more try;
# anything the program said is taken as it stands.
status=0
out="$(w "$app/MoxFServ.exe" /install)" || status=$?
if [ "$status" -ne 0 ] && [ -z "$out" ]; then
  echo "wine ended with status $status and no output: once more"
  sleep 5
  status=0
  out="$(w "$app/MoxFServ.exe" /install)" || status=$?
fi
[ "$out" = "Service installed successfully" ] || fail "install said (status $status): $out"
# Registered as the program's full path in quotes, automatic start, with
# its event source.
key='HKLM\System\CurrentControlSet\Services'
reg="$(w reg query "$key\MoxalFServer")"
winapp="$(w winepath -w "$app/MoxFServ.exe")"
grep -qF "\"$winapp\"" <<<"$reg" || fail "command not registered as \"$winapp\": $reg"
grep -qE 'Start +REG_DWORD +0x2$' <<<"$reg" || fail "not automatic start: $reg"
grep -qF 'File Server for Moxal' <<<"$reg" || fail "no display name: $reg"
w reg query "$key\EventLog\Application\MoxalFServer" | grep -q EventMessageFile ||
  fail "no event source"
out="$(w2 "$app/MoxFServ.exe" /install /silent || true)"
case "$out" in *"failed to install"*) ;; *) fail "a second install said: $out";; esac

step "net start"
w net start MoxalFServer >/dev/null || fail "net start"
# Waits that only a failure waits out are a minute: a busy machine is slow.
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && [ "$(svcctl status)" = RUNNING ] && break
  sleep 0.1
done
[ "$(svcctl status)" = RUNNING ] || fail "not running after net start"

step "client over 127.0.0.1"
printf 'from the handheld\n' >"$work/report.txt"
export MOXF_PASSWORD=secret
timeout 60 "$client" upload "$work/report.txt" --host 127.0.0.1 --port "$port" --account john --quiet ||
  fail "upload"
ls "$app/Recv" | grep -q '_john_report\.txt$' || fail "upload not stored"
cmp -s "$work/report.txt" "$app/Recv/$(ls "$app/Recv" | grep '_john_report\.txt$')" || fail "upload differs"
mkdir -p "$work/fetched"
timeout 60 "$client" fetch "$work/fetched" --host 127.0.0.1 --port "$port" --account john --quiet ||
  fail "fetch"
[ "$(cat "$work/fetched/outbox.txt")" = "for the handheld" ] || fail "fetched file differs"
[ ! -e "$app/MoxUsers/john/outbox.txt" ] || fail "delivered file not deleted"

step "pause, interrogate, continue"
# Each control must lead to its state; the state seen is part of a failure.
expect_state() { local got; got="$(svcctl "$1" 2>&1)"; [ "$got" = "$2" ] || fail "$1 gave: $got"; }
expect_state pause PAUSED
expect_state interrogate PAUSED
# A paused service still serves its clients.
timeout 60 "$client" login --host 127.0.0.1 --port "$port" --account john --quiet || fail "login while paused"
expect_state continue RUNNING
expect_state interrogate RUNNING

step "net stop"
w net stop MoxalFServer >/dev/null || fail "net stop"
for _ in $(seq 600); do
  [ "$(svcctl status)" = STOPPED ] && break
  sleep 0.1
done
[ "$(svcctl status)" = STOPPED ] || fail "not stopped"
grep -q "End Log" "$app"/log/FServer*.log || fail "no End Log"
! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "port still open after the stop"

step "uninstall"
out="$(w "$app/MoxFServ.exe" /uninstall)"
[ "$out" = "Service uninstalled successfully" ] || fail "uninstall said: $out"
svcctl status >/dev/null 2>&1 && fail "service still registered"
w reg query "$key\EventLog\Application\MoxalFServer" | grep -q EventMessageFile &&
  fail "event source left behind"
out="$(w2 "$app/MoxFServ.exe" /uninstall /silent || true)"
case "$out" in *"failed to uninstall"*) ;; *) fail "a second uninstall said: $out";; esac
echo "wine service test: OK"
