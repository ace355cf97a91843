#!/usr/bin/env bash
# The Debian package: built with cpack and read by lintian; then (as root, on
# a machine without it) installed with dpkg. Checked: what belongs to root
# and what the service writes, a unit that systemd accepts and rates "OK",
# a server that runs as its account with the unit's own command line, an
# account that cannot touch the program, an upgrade that asks nothing and
# keeps the settings the server rewrote, and a purge that leaves no file
# owned by an ID without a name. Usage: package_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "build"
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/moxfserv_*.deb)"

step "contents"
# path | owner/group | mode in the archive
while read -r path owner mode; do
  line="$(dpkg-deb -c "$deb" | awk -v p="$path" '$6 == p')"
  [ -n "$line" ] || fail "$path missing from the package"
  [ "$(awk '{ print $1, $2 }' <<<"$line")" = "$mode $owner" ] || fail "$path: $line"
done <<'EOF'
./usr/sbin/MoxFServ root/root -rwxr-xr-x
./usr/bin/moxfclient root/root -rwxr-xr-x
./lib/systemd/system/MoxalFServer.service root/root -rw-r--r--
./usr/share/man/man8/MoxFServ.8.gz root/root -rw-r--r--
./usr/share/man/man1/moxfclient.1.gz root/root -rw-r--r--
./usr/share/moxfserv/FServer.ini.sample root/root -rw-r--r--
./usr/share/doc/moxfserv/copyright root/root -rw-r--r--
./usr/share/doc/moxfserv/changelog.Debian.gz root/root -rw-r--r--
./usr/share/lintian/overrides/moxfserv root/root -rw-r--r--
EOF
# Nothing of the package's own is owned by anyone but root or writable by others.
dpkg-deb -c "$deb" | awk '$2 != "root/root" || substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w"' >"$work/odd"
[ ! -s "$work/odd" ] || { cat "$work/odd"; fail "files not root's alone"; }
# The settings are made by postinst, never a conffile an upgrade asks about.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ ! -s "$work/control/conffiles" ] || fail "conffiles: $(cat "$work/control/conffiles")"
! dpkg-deb -c "$deb" | grep -q ' \./etc/' || fail "the package ships files under /etc"
mkdir "$work/data"
dpkg-deb -x "$deb" "$work/data"
for gz in usr/share/man/man8/MoxFServ.8.gz usr/share/man/man1/moxfclient.1.gz \
          usr/share/doc/moxfserv/changelog.Debian.gz; do
  gzip -t "$work/data/$gz" || fail "$gz is not gzip"
  # gzip -n: no file name (flag bit 3) and no time stamp in the header
  header="$(od -An -tu1 -j3 -N5 "$work/data/$gz" | tr -s ' ')"
  [ "$header" = " 0 0 0 0 0" ] || fail "$gz has a name or a time stamp: $header"
done
zcat "$work/data/usr/share/doc/moxfserv/changelog.Debian.gz" | head -1 | grep -q "^moxfserv ($(dpkg-deb -f "$deb" Version)) " ||
  fail "the changelog's newest entry is not this version"
head -1 "$work/data/usr/share/doc/moxfserv/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
for bin in usr/sbin/MoxFServ usr/bin/moxfclient; do
  ! readelf -S "$work/data/$bin" | grep -q -e '\.symtab' -e '\.debug_' || fail "$bin is not stripped"
done

step "lintian"
command -v lintian >/dev/null || fail "lintian is missing (scripts/deps.sh installs it)"
lintian --info "$deb" >"$work/lintian.log" 2>&1 || true
grep -v '^N:' "$work/lintian.log" | grep -v 'running with root privileges' || true
! grep -q '^[EW]: ' "$work/lintian.log" || fail "lintian has errors or warnings"

if [ "$(id -u)" -ne 0 ]; then echo "not root: the package is not installed"; exit 77; fi
if dpkg -s moxfserv >/dev/null 2>&1 || getent passwd moxfserv >/dev/null || getent group moxfserv >/dev/null; then
  echo "moxfserv is already on this machine: not touched"; exit 77
fi
# man-db rebuilds its index after every dpkg run that touches a manual page,
# several seconds each time: the test's own runs go without, and the setting
# comes back at the end.
mandb_flag=/var/lib/man-db/auto-update
mandb_off=""
if [ -e "$mandb_flag" ] && mv "$mandb_flag" "$mandb_flag.moxfserv-test"; then mandb_off=1; fi
cleanup() {
  [ -z "${pid:-}" ] || kill -TERM "$pid" 2>/dev/null || true
  dpkg --purge moxfserv >/dev/null 2>&1 || true
  [ -z "$mandb_off" ] || mv "$mandb_flag.moxfserv-test" "$mandb_flag"
  # What the purge leaves and the account are the test's own.
  rm -rf /var/lib/moxfserv
  getent passwd moxfserv >/dev/null && deluser --system moxfserv >/dev/null 2>&1 || true
  getent group moxfserv >/dev/null && delgroup --system moxfserv >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
as_service() { setpriv --reuid=moxfserv --regid=moxfserv --init-groups "$@"; }

step "install"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" </dev/null >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
! grep -qi -e warning -e error "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "the install complained"; }
getent passwd moxfserv >/dev/null || fail "no account moxfserv"
# The IDs the files of the service carry.
uid="$(id -u moxfserv)" gid="$(id -g moxfserv)"
[ "$(getent passwd moxfserv | cut -d: -f7)" = /usr/sbin/nologin ] || fail "the account has a login shell"

step "owners and modes"
check_modes() {
  # path | owner:group:mode
  while read -r path want; do
    [ -e "$path" ] || fail "$path missing"
    [ "$(stat -c %U:%G:%a "$path")" = "$want" ] || fail "$path is $(stat -c %U:%G:%a "$path"), not $want"
  done <<'EOF'
/usr/sbin/MoxFServ root:root:755
/usr/bin/moxfclient root:root:755
/usr/share/moxfserv root:root:755
/usr/share/moxfserv/FServer.ini.sample root:root:644
/lib/systemd/system/MoxalFServer.service root:root:644
/etc/moxfserv root:moxfserv:1770
/etc/moxfserv/FServer.ini moxfserv:moxfserv:600
/var/lib/moxfserv moxfserv:moxfserv:750
/var/lib/moxfserv/Recv moxfserv:moxfserv:2750
/var/lib/moxfserv/MoxUsers moxfserv:moxfserv:750
/var/lib/moxfserv/Locks moxfserv:moxfserv:750
/var/log/moxfserv moxfserv:adm:2750
EOF
}
check_modes
# Every directory above the program belongs to root and only root writes it.
d=/usr/sbin
while :; do
  [ "$(stat -L -c %u "$d")" = 0 ] && [ $(( 0$(stat -L -c %a "$d") & 022 )) -eq 0 ] || fail "$d can be changed by others"
  [ "$d" = / ] && break
  d="$(dirname "$d")"
done

step "unit"
unit=/lib/systemd/system/MoxalFServer.service
for line in 'User=moxfserv' 'Group=moxfserv' 'UMask=0027' 'Alias=moxfserv.service' \
            'Documentation=man:MoxFServ(8)' 'ExecReload=/bin/kill -HUP $MAINPID' \
            'ExecStart="/usr/sbin/MoxFServ" "--dir" "/var/lib/moxfserv" "--config" "/etc/moxfserv/FServer.ini" "--log-dir" "/var/log/moxfserv"' \
            'ReadWritePaths="-/var/lib/moxfserv" "-/etc/moxfserv/" "-/var/log/moxfserv" "-/var/lib/prometheus/node-exporter/"'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks: $line"
done
# Enabled on install, under its short name too.
[ "$(readlink /etc/systemd/system/moxfserv.service)" = "$unit" ] || fail "no alias moxfserv.service"
[ -L /etc/systemd/system/multi-user.target.wants/MoxalFServer.service ] || fail "the unit is not enabled"
if command -v systemd-analyze >/dev/null; then
  # The manual page the unit names is looked up where man is installed.
  man=no
  command -v man >/dev/null && man=yes
  systemd-analyze verify --man="$man" "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "verify"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "verify has remarks"; }
  rating="$(systemd-analyze security --offline=true "$unit" 2>/dev/null | sed -n 's/.*exposure level for .*: \([0-9.]*\).*/\1/p')"
  awk -v r="$rating" 'BEGIN { exit !(r != "" && r <= 2.0) }' || fail "exposure $rating above 2.0"
  echo "exposure $rating"
fi

step "the service account cannot touch what root runs"
sum="$(md5sum </usr/sbin/MoxFServ)"
while read -r what; do
  if as_service sh -c "$what" 2>/dev/null; then fail "moxfserv could: $what"; fi
done <<'EOF'
mv /usr/sbin/MoxFServ /usr/sbin/MoxFServ.old
rm -f /usr/sbin/MoxFServ
cp /bin/true /usr/sbin/MoxFServ
ln -sf /bin/true /usr/sbin/MoxFServ
printf x >>/usr/sbin/MoxFServ
chmod 0777 /usr/sbin/MoxFServ
touch /usr/sbin/MoxFServ.new
touch /usr/share/moxfserv/new
printf x >>/usr/share/moxfserv/FServer.ini.sample
mv /usr/share/moxfserv/FServer.ini.sample /usr/share/moxfserv/x
cp /bin/true /usr/bin/moxfclient
printf x >>/lib/systemd/system/MoxalFServer.service
chmod 0777 /etc/moxfserv
EOF
[ "$(md5sum </usr/sbin/MoxFServ)" = "$sum" ] || fail "the program changed"
check_modes

step "run as the service account with the unit's command line"
eval "set -- $(sed -n 's/^ExecStart=//p' "$unit")"
command=("$@")
install -d -o moxfserv -g moxfserv -m 0750 /var/lib/moxfserv/MoxUsers/john
echo "for john" >/var/lib/moxfserv/MoxUsers/john/kept.txt
chown moxfserv:moxfserv /var/lib/moxfserv/MoxUsers/john/kept.txt
# A free port one below the range the system hands out itself, so no client
# of a test running alongside takes it; chosen anew when another server took
# it first.
low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
pid=""
for _ in $(seq 5); do
  port=0
  for _ in $(seq 50); do
    p="$(shuf -i 10000-$((low - 1)) -n 1)"
    if ! (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then port="$p"; break; fi
  done
  [ "$port" -ne 0 ] || fail "no free port"
  sed -i "s/^Port=.*/Port=$port/; s/^Password=.*/Password=secret/" /etc/moxfserv/FServer.ini
  (umask 0027; exec setpriv --reuid=moxfserv --regid=moxfserv --init-groups "${command[@]}") 2>"$work/server.err" &
  pid=$!
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && break
  wait "$pid" || true
  grep -q "already in use" "$work/server.err" || fail "the server did not start: $(cat "$work/server.err")"
  pid=""
done
[ -n "$pid" ] || fail "no port could be bound"
MOXF_PASSWORD=secret moxfclient login --port "$port" --account john --quiet || fail "login"
echo upload >"$work/up.txt"
MOXF_PASSWORD=secret moxfclient upload --port "$port" --account john --quiet "$work/up.txt" || fail "upload"
upload="$(ls /var/lib/moxfserv/Recv/*_john_up.txt)"
[ "$(stat -c %U:%G:%a "$upload")" = moxfserv:moxfserv:640 ] || fail "upload $(stat -c %U:%G:%a "$upload")"
kill -TERM "$pid"
wait "$pid" || fail "the server's exit status $?: $(cat "$work/server.err")"
pid=""
# The server counted the upload in the settings file, which keeps its owner and mode.
grep -q '^FileSequence=' /etc/moxfserv/FServer.ini || fail "no upload counter in FServer.ini"
[ "$(stat -c %U:%G:%a /etc/moxfserv/FServer.ini)" = moxfserv:moxfserv:600 ] || fail "FServer.ini after the server's rewrite"
logs=(/var/log/moxfserv/*.log)
[ -e "${logs[0]}" ] || fail "no log in /var/log/moxfserv"
for f in "${logs[@]}"; do
  [ "$(stat -c %U:%G:%a "$f")" = moxfserv:adm:640 ] || fail "log $f is $(stat -c %U:%G:%a "$f")"
done

step "upgrade"
cp -p /etc/moxfserv/FServer.ini "$work/settings.before"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" </dev/null >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "upgrade"; }
! grep -qi -e 'configuration file' -e 'conffile' "$work/upgrade.log" || { cat "$work/upgrade.log"; fail "the upgrade asked about a settings file"; }
cmp -s "$work/settings.before" /etc/moxfserv/FServer.ini || fail "the upgrade changed FServer.ini"
check_modes
[ -e "$upload" ] || fail "the upgrade lost an upload"

step "purge"
dpkg --purge moxfserv >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
for gone in /etc/moxfserv /var/log/moxfserv /var/lib/moxfserv/Locks /usr/sbin/MoxFServ "$unit" \
            /etc/systemd/system/moxfserv.service /etc/systemd/system/multi-user.target.wants/MoxalFServer.service; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone outlived the purge"
done
# Uploads and home directories stay for the administrator, and so does their
# owner: the account is kept, locked.
[ -e "$upload" ] && [ -e /var/lib/moxfserv/MoxUsers/john/kept.txt ] || fail "the purge took the users' data"
getent passwd moxfserv >/dev/null || fail "the purge deleted the account that owns what it left"
[ "$(getent shadow moxfserv | cut -d: -f8)" = 1 ] || fail "the account is not locked after the purge"
# Of the files whose owner or group has no name, none carries the service's
# IDs (others' files of that kind are not this package's business).
find / -xdev \( -nouser -o -nogroup \) -printf '%U %G %p\n' 2>/dev/null |
  awk -v u="$uid" -v g="$gid" '$1 == u || $2 == g' >"$work/unowned" || true
[ ! -s "$work/unowned" ] || { cat "$work/unowned"; fail "files owned by IDs without a name"; }

step "install after a purge"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" </dev/null >"$work/again.log" 2>&1 || { cat "$work/again.log"; fail "install after purge"; }
[ -z "$(getent shadow moxfserv | cut -d: -f8)" ] || fail "the account stays locked after a new install"
check_modes
[ -e "$upload" ] || fail "the new install lost an upload"
echo "package ok"
