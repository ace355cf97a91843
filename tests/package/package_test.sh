#!/usr/bin/env bash
# The Debian package: built with cpack, its contents, and (as root, on a
# machine without it) installed with dpkg: the account, the program
# directory, a settings file only its owner reads, a unit that systemd
# accepts and rates "OK", a server that starts as that account, and a purge
# that takes the account away again. Usage: package_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/moxfserv_*.deb)"
contents="$(dpkg-deb -c "$deb")"
for f in ./opt/moxfserv/MoxFServ ./usr/bin/moxfclient ./lib/systemd/system/MoxalFServer.service \
         ./usr/share/man/man8/MoxFServ.8 ./usr/share/man/man1/moxfclient.1 \
         ./usr/share/doc/moxfserv/FServer.ini.sample ./usr/share/doc/moxfserv/README.md; do
  grep -q " $f\$" <<<"$contents" || fail "$f missing from the package"
done

if [ "$(id -u)" -ne 0 ]; then echo "not root: the package is not installed"; exit 77; fi
if dpkg -s moxfserv >/dev/null 2>&1 || getent passwd moxfserv >/dev/null; then
  echo "moxfserv is already on this machine: not touched"; exit 77
fi
cleanup() { dpkg --purge moxfserv >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
getent passwd moxfserv >/dev/null || fail "no account moxfserv"
[ "$(stat -c %U:%a /opt/moxfserv)" = moxfserv:750 ] || fail "program directory $(stat -c %U:%a /opt/moxfserv)"
[ "$(stat -c %U:%a /opt/moxfserv/FServer.ini)" = moxfserv:600 ] || fail "settings file mode"
for d in Recv MoxUsers log; do [ -d /opt/moxfserv/$d ] || fail "no $d"; done
# A back office in the service's group reads the uploads.
[ "$(stat -c %U:%G:%a /opt/moxfserv/Recv)" = moxfserv:moxfserv:2750 ] || fail "receive directory $(stat -c %U:%G:%a /opt/moxfserv/Recv)"
unit=/lib/systemd/system/MoxalFServer.service
grep -q '^User=moxfserv$' "$unit" || fail "the unit does not run as moxfserv"
grep -q '^UMask=0027$' "$unit" || fail "the unit's umask keeps uploads from the group"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "verify"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "verify has remarks"; }
  rating="$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*exposure level for .*: \([0-9.]*\).*/\1/p')"
  awk -v r="$rating" 'BEGIN { exit !(r != "" && r <= 2.0) }' || fail "exposure $rating above 2.0"
  echo "exposure $rating"
fi

# The installed program serves as its account on a free port: one below the
# range the system hands out itself, so no client of a test running
# alongside takes it; chosen anew when another server took it first.
install -d -o moxfserv -g moxfserv /opt/moxfserv/MoxUsers/john
low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
pid=0
for _ in $(seq 5); do
  port=0
  for _ in $(seq 50); do
    p="$(shuf -i 10000-$((low - 1)) -n 1)"
    if ! (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then port="$p"; break; fi
  done
  [ "$port" -ne 0 ] || fail "no free port"
  sed -i "s/^Port=.*/Port=$port/; s/^Password=.*/Password=secret/" /opt/moxfserv/FServer.ini
  setpriv --reuid=moxfserv --regid=moxfserv --init-groups /opt/moxfserv/MoxFServ 2>"$work/server.err" &
  pid=$!
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && break
  wait "$pid" || true
  grep -q "already in use" "$work/server.err" || fail "the server did not start: $(cat "$work/server.err")"
  pid=0
done
[ "$pid" -ne 0 ] || fail "no port could be bound"
MOXF_PASSWORD=secret moxfclient login --port "$port" --account john --quiet || fail "login"
echo upload >"$work/up.txt"
MOXF_PASSWORD=secret moxfclient upload --port "$port" --account john --quiet "$work/up.txt" || fail "upload"
[ "$(stat -c %G:%a /opt/moxfserv/Recv/*_john_up.txt)" = moxfserv:640 ] || fail "upload $(stat -c %G:%a /opt/moxfserv/Recv/*_john_up.txt)"
rm -f /opt/moxfserv/Recv/*_john_up.txt  # the test's own data
kill -TERM "$pid"
wait "$pid" || fail "the server's exit status $?: $(cat "$work/server.err")"
[ "$(stat -c %U /opt/moxfserv/log/FServer*.log | sort -u)" = moxfserv ] || fail "log owner"

rmdir /opt/moxfserv/MoxUsers/john  # the test's own data; a purge leaves data alone
dpkg --purge moxfserv >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
! getent passwd moxfserv >/dev/null || fail "the account outlived the purge"
[ ! -e /lib/systemd/system/MoxalFServer.service ] || fail "the unit outlived the purge"
[ ! -e /opt/moxfserv ] || fail "the program directory outlived the purge"
echo "package ok"
