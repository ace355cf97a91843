#!/usr/bin/env bash
# The Debian package: built with cpack and read by lintian; then (as root, on
# a machine without it) installed with dpkg. Checked: what belongs to root
# and what the service writes, a unit that systemd accepts and rates "OK"
# and whose check refuses bad settings, a server that runs as its account
# with the unit's own command line, an account that cannot touch the
# program, a back office that shares the uploads and home directories but
# not the settings, logrotate and fail2ban on the transfer log, an upgrade
# that asks nothing, keeps the settings the server rewrote and the
# administrator's statoverride, and a purge that says what it kept and
# leaves no file owned by an ID without a name. Usage: package_test.sh BUILD_DIR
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
./usr/share/man/man5/FServer.ini.5.gz root/root -rw-r--r--
./usr/share/doc/moxfserv/examples/backoffice.sh root/root -rwxr-xr-x
./etc/logrotate.d/moxfserv root/root -rw-r--r--
./etc/fail2ban/filter.d/moxfserv.conf root/root -rw-r--r--
./etc/fail2ban/filter.d/moxfserv-journal.conf root/root -rw-r--r--
./etc/fail2ban/jail.d/moxfserv.conf root/root -rw-r--r--
./usr/share/moxfserv/FServer.ini.sample root/root -rw-r--r--
./usr/share/doc/moxfserv/copyright root/root -rw-r--r--
./usr/share/doc/moxfserv/changelog.Debian.gz root/root -rw-r--r--
./usr/share/lintian/overrides/moxfserv root/root -rw-r--r--
EOF
# Nothing of the package's own is owned by anyone but root or writable by others.
dpkg-deb -c "$deb" | awk '$2 != "root/root" || substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w"' >"$work/odd"
[ ! -s "$work/odd" ] || { cat "$work/odd"; fail "files not root's alone"; }
# The settings are made by postinst, never a conffile an upgrade asks about:
# the conffiles are the logrotate and fail2ban snippets, and nothing else
# under /etc is shipped.
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
conffiles='/etc/fail2ban/filter.d/moxfserv-journal.conf
/etc/fail2ban/filter.d/moxfserv.conf
/etc/fail2ban/jail.d/moxfserv.conf
/etc/logrotate.d/moxfserv'
[ "$(sort "$work/control/conffiles")" = "$conffiles" ] || fail "conffiles: $(cat "$work/control/conffiles")"
[ "$(dpkg-deb -c "$deb" | awk '$6 ~ /^\.\/etc\/.*[^\/]$/ { print substr($6, 2) }' | sort)" = "$conffiles" ] ||
  fail "files under /etc that are not conffiles: $(dpkg-deb -c "$deb" | grep ' \./etc/')"
mkdir "$work/data"
dpkg-deb -x "$deb" "$work/data"
for gz in usr/share/man/man8/MoxFServ.8.gz usr/share/man/man1/moxfclient.1.gz \
          usr/share/man/man5/FServer.ini.5.gz usr/share/doc/moxfserv/changelog.Debian.gz; do
  gzip -t "$work/data/$gz" || fail "$gz is not gzip"
  # gzip -n: no file name (flag bit 3) and no time stamp in the header
  header="$(od -An -tu1 -j3 -N5 "$work/data/$gz" | tr -s ' ')"
  [ "$header" = " 0 0 0 0 0" ] || fail "$gz has a name or a time stamp: $header"
done
zcat "$work/data/usr/share/man/man5/FServer.ini.5.gz" >"$work/FServer.ini.5"
grep -qi '^\.TH FServer\.ini 5' "$work/FServer.ini.5" ||
  fail "FServer.ini.5 is not a section 5 manual page"
# Both jails off until the administrator enables one.
[ "$(grep -c '^enabled *= *false$' "$work/data/etc/fail2ban/jail.d/moxfserv.conf")" = 2 ] &&
  ! grep -q '^enabled *= *true' "$work/data/etc/fail2ban/jail.d/moxfserv.conf" || fail "a jail is enabled"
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
office_user=moxfoffice
if dpkg -s moxfserv >/dev/null 2>&1 || getent passwd moxfserv >/dev/null || getent group moxfserv >/dev/null ||
   getent group moxfserv-office >/dev/null || getent passwd "$office_user" >/dev/null; then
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
  dpkg-statoverride --remove /var/lib/moxfserv/Recv >/dev/null 2>&1 || true
  dpkg --purge moxfserv >/dev/null 2>&1 || true
  [ -z "$mandb_off" ] || mv "$mandb_flag.moxfserv-test" "$mandb_flag"
  # What the purge leaves and the account are the test's own.
  rm -rf /var/lib/moxfserv
  getent passwd moxfserv >/dev/null && deluser --system moxfserv >/dev/null 2>&1 || true
  getent group moxfserv >/dev/null && delgroup --system moxfserv >/dev/null 2>&1 || true
  getent passwd "$office_user" >/dev/null && userdel "$office_user" >/dev/null 2>&1 || true
  getent group "$office_user" >/dev/null && groupdel "$office_user" >/dev/null 2>&1 || true
  getent group moxfserv-office >/dev/null && delgroup --system moxfserv-office >/dev/null 2>&1 || true
  rm -rf "$work" "${outside:-}" /etc/moxfserv-passwords
}
trap cleanup EXIT
as_service() { setpriv --reuid=moxfserv --regid=moxfserv --init-groups "$@"; }
# The back office as it works: its own account in the group moxfserv-office,
# with umask 0002.
as_office() { setpriv --reuid="$office_user" --regid="$office_user" --init-groups sh -c 'umask 0002 && exec "$@"' sh "$@"; }
backoffice=/usr/share/doc/moxfserv/examples/backoffice.sh
# Waits that only a failure waits out.
deadline=60

step "install"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" </dev/null >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
! grep -qi -e warning -e error "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "the install complained"; }
# It says what comes next and where things are.
for phrase in 'enabled but not started' 'Password= in /etc/moxfserv/FServer.ini' \
              'MoxFServ --set-password ACCOUNT' 'systemctl start moxfserv' '/var/lib/moxfserv/Recv' \
              '/var/lib/moxfserv/MoxUsers' '/var/log/moxfserv' 'adduser NAME moxfserv-office'; do
  grep -qF -- "$phrase" "$work/dpkg.log" || { cat "$work/dpkg.log"; fail "the install does not say: $phrase"; }
done
getent passwd moxfserv >/dev/null || fail "no account moxfserv"
# The service reads and deletes what the back office writes.
getent group moxfserv-office >/dev/null || fail "no group moxfserv-office"
id -nG moxfserv | tr ' ' '\n' | grep -qx moxfserv-office || fail "moxfserv is not in moxfserv-office"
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
/var/lib/moxfserv moxfserv:moxfserv-office:750
/var/lib/moxfserv/Recv moxfserv:moxfserv-office:2770
/var/lib/moxfserv/MoxUsers moxfserv:moxfserv-office:2770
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
for line in 'User=moxfserv' 'Group=moxfserv' 'UMask=0027' 'AmbientCapabilities=CAP_LEASE' 'Alias=moxfserv.service' \
            'Documentation=man:MoxFServ(8)' 'SupplementaryGroups=moxfserv-office' \
            'ExecStart="/usr/sbin/MoxFServ" "--dir" "/var/lib/moxfserv" "--config" "/etc/moxfserv/FServer.ini" "--log-dir" "/var/log/moxfserv"' \
            'ExecStartPre="/usr/sbin/MoxFServ" "-t" "-q" "--dir" "/var/lib/moxfserv" "--config" "/etc/moxfserv/FServer.ini" "--log-dir" "/var/log/moxfserv"' \
            'ReadWritePaths="-/var/lib/moxfserv" "-/etc/moxfserv/" "-/var/log/moxfserv" "-/var/lib/prometheus/node-exporter/"'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks: $line"
done
# A reload checks the settings first, and signals only when they pass.
[ "$(sed -n 's/^ExecReload=//p' "$unit")" = "$(sed -n 's/^ExecStartPre=//p' "$unit")
/bin/kill -HUP \$MAINPID" ] || fail "ExecReload: $(grep '^ExecReload=' "$unit")"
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

step "the unit's check refuses settings the server would refuse"
# ExecStartPre as systemd runs it: as the service account, with its switches.
eval "set -- $(sed -n 's/^ExecStartPre=//p' "$unit")"
check=("$@")
run_check() { as_service "${check[@]}" >"$work/check.out" 2>"$work/check.err"; }
sed -i 's/^Password=.*/Password=secret/; s/^Port=.*/Port=abc/' /etc/moxfserv/FServer.ini
if run_check; then fail "the check passed Port=abc"; fi
grep -q 'Port' "$work/check.err" || fail "the check does not name the bad key: $(cat "$work/check.err")"
sed -i 's/^Port=.*/Port=2066/' /etc/moxfserv/FServer.ini
status=0
run_check || status=$?
[ "$status" -eq 0 ] || fail "the check refused good settings ($status): $(cat "$work/check.err")"
[ ! -s "$work/check.out" ] || fail "the quiet check printed: $(cat "$work/check.out")"
# A key one letter off from a setting fails closed, naming the key meant,
# and so does the reload's check: its signal is never sent.
eval "set -- $(sed -n '0,/^ExecReload=/s/^ExecReload=//p' "$unit")"
reload_check=("$@")
[ "${reload_check[*]}" = "${check[*]}" ] || fail "the reload checks otherwise than the start: ${reload_check[*]}"
echo 'RequireAcountPasswords=1' >>/etc/moxfserv/FServer.ini
if as_service "${reload_check[@]}" >"$work/check.out" 2>"$work/check.err"; then fail "the reload's check passed a mistyped key"; fi
grep -q 'did you mean RequireAccountPasswords' "$work/check.err" || fail "the mistyped key: $(cat "$work/check.err")"
sed -i '/^RequireAcountPasswords=/d' /etc/moxfserv/FServer.ini
# The tools installed find the package's places without a switch.
MoxFServ -t >"$work/check.out" 2>&1 || fail "MoxFServ -t without switches: $(cat "$work/check.out")"
grep -q '/etc/moxfserv/FServer.ini' "$work/check.out" && grep -q '/var/lib/moxfserv/' "$work/check.out" ||
  fail "MoxFServ -t does not check the package's places: $(cat "$work/check.out")"

step "run as the service account with the unit's command line"
eval "set -- $(sed -n 's/^ExecStart=//p' "$unit")"
command=("$@")
# The back office: an account of its own in moxfserv-office and nothing else.
useradd --no-create-home --user-group --groups moxfserv-office --shell /usr/sbin/nologin "$office_user"
[ "$(id -nG "$office_user" | tr ' ' '\n' | sort | tr '\n' ' ')" = "$office_user moxfserv-office " ] ||
  fail "the office account's groups: $(id -nG "$office_user")"
# A home directory the office makes before the account's first login.
as_office mkdir /var/lib/moxfserv/MoxUsers/john || fail "the office cannot make a home directory"
# A free port one below the range the system hands out itself, so no client
# of a test running alongside takes it; chosen anew when another server took
# it first.
low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
pid=""
start_server() {
  pid=""
  for _ in $(seq 5); do
    port=0
    for _ in $(seq 50); do
      p="$(shuf -i 10000-$((low - 1)) -n 1)"
      if ! (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null; then port="$p"; break; fi
    done
    [ "$port" -ne 0 ] || fail "no free port"
    sed -i "s/^Port=.*/Port=$port/; s/^Password=.*/Password=secret/" /etc/moxfserv/FServer.ini
    # --init-groups: the supplementary group moxfserv-office, as the unit's SupplementaryGroups=
    # With the one capability the unit gives it.
    (umask 0027; exec setpriv --reuid=moxfserv --regid=moxfserv --init-groups \
       --inh-caps=+lease --ambient-caps=+lease "${command[@]}") 2>"$work/server.err" &
    pid=$!
    for _ in $(seq $((deadline * 20))); do
      kill -0 "$pid" 2>/dev/null || break
      (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
      sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && return 0
    wait "$pid" || true
    grep -q "already in use" "$work/server.err" || fail "the server did not start: $(cat "$work/server.err")"
    pid=""
  done
  fail "no port could be bound"
}
stop_server() {
  kill -TERM "$pid"
  wait "$pid" || fail "the server's exit status $?: $(cat "$work/server.err")"
  pid=""
}
client() { MOXF_PASSWORD=secret moxfclient --port "$port" --quiet "$@"; }
start_server
client login --account john || fail "login"
echo upload >"$work/up.txt"
client upload --account john "$work/up.txt" || fail "upload"
upload="$(ls /var/lib/moxfserv/Recv/*_john_up.txt)"
# The upload takes the group of Recv/: the office reads it.
[ "$(stat -c %U:%G:%a "$upload")" = moxfserv:moxfserv-office:640 ] || fail "upload $(stat -c %U:%G:%a "$upload")"

step "back office"
# A place of the office's own outside the test's private directory.
outside="$(mktemp -d)"
chown "$office_user:$office_user" "$outside"
as_office sh -c "echo for john >$outside/note.txt && echo for carol >$outside/welcome.txt"
# Collects the upload into its folder and removes it from Recv/.
as_office sh "$backoffice" collect "$outside" >"$work/office.log" 2>&1 || { cat "$work/office.log"; fail "collect"; }
cmp -s "$outside/${upload##*/}" "$work/up.txt" || fail "the office did not collect the upload: $(cat "$work/office.log")"
[ ! -e "$upload" ] || fail "the collected upload is still in Recv/"
# Queues a file for john, and for carol, whose home directory it makes.
as_office sh "$backoffice" queue "$outside/note.txt" john >>"$work/office.log" 2>&1 || { cat "$work/office.log"; fail "queue for john"; }
as_office sh "$backoffice" queue "$outside/welcome.txt" carol >>"$work/office.log" 2>&1 || { cat "$work/office.log"; fail "queue for carol"; }
[ "$(stat -c %G:%a /var/lib/moxfserv/MoxUsers/carol)" = moxfserv-office:2775 ] ||
  fail "carol's home is $(stat -c %G:%a /var/lib/moxfserv/MoxUsers/carol)"
# No temporary file of the office's is left for a handheld to get.
[ -z "$(find /var/lib/moxfserv/MoxUsers -name '.*')" ] || fail "left over: $(find /var/lib/moxfserv/MoxUsers -name '.*')"
# A file written by another account is sent at the first request: the
# service's lease tells that nobody writes it any more, so it need not wait
# out the settle time. The server then deletes it, in a directory the
# office made.
for pair in john:note.txt carol:welcome.txt; do
  account="${pair%%:*}" file="${pair#*:}"
  mkdir -p "$work/fetch-$account"
  client fetch --account "$account" "$work/fetch-$account" || fail "fetch for $account"
  cmp -s "$work/fetch-$account/$file" "$outside/$file" || fail "$account did not get $file"
  for _ in $(seq $((deadline * 20))); do
    [ -e "/var/lib/moxfserv/MoxUsers/$account/$file" ] || break
    sleep 0.05
  done
  [ ! -e "/var/lib/moxfserv/MoxUsers/$account/$file" ] || fail "the server did not delete $account's delivered $file"
done
# The settings, the password file, the locks and the penalty state are not the office's.
# A password file only root may change, made by root as root makes files:
# root's check says the service cannot read it, and --set-password as root
# leaves it readable by the service.
passwords=/etc/moxfserv-passwords/passwords
install -d -m 0755 /etc/moxfserv-passwords
install -m 0600 /dev/null "$passwords"
sed -i "s|^;*PasswordFile=.*|PasswordFile=$passwords|" /etc/moxfserv/FServer.ini
grep -q "^PasswordFile=$passwords" /etc/moxfserv/FServer.ini || echo "PasswordFile=$passwords" >>/etc/moxfserv/FServer.ini
if MoxFServ -t >"$work/check.out" 2>&1; then fail "root's check passed a password file the service cannot read"; fi
grep -q "$passwords.*cannot read" "$work/check.out" || fail "root's check: $(cat "$work/check.out")"
echo secret2 | MoxFServ --set-password zed >"$work/setpw.log" 2>&1 || fail "set-password as root: $(cat "$work/setpw.log")"
[ "$(stat -c %U:%G:%a "$passwords")" = root:moxfserv:640 ] || fail "$passwords is $(stat -c %U:%G:%a "$passwords") after set-password"
grep -q 'moxfserv' "$work/setpw.log" || fail "set-password does not say who reads the file: $(cat "$work/setpw.log")"
MoxFServ -t >"$work/check.out" 2>&1 || fail "root's check after set-password: $(cat "$work/check.out")"
as_service cat "$passwords" >/dev/null || fail "the service cannot read $passwords"
while read -r what; do
  if as_office sh -c "$what" >/dev/null 2>&1; then fail "the office could: $what"; fi
done <<'EOF'
cat /etc/moxfserv/FServer.ini
cat /etc/moxfserv-passwords/passwords
ls /etc/moxfserv
touch /etc/moxfserv/new
ls /var/lib/moxfserv/Locks
touch /var/lib/moxfserv/Locks/new
touch /var/lib/moxfserv/new
printf x >>/lib/systemd/system/MoxalFServer.service
EOF
if [ -e /var/lib/moxfserv/penalties.state ] && as_office cat /var/lib/moxfserv/penalties.state >/dev/null 2>&1; then
  fail "the office reads the penalty state"
fi
# The password file would name a login of its own: the rest of the test logs
# in with the shared password as before.
sed -i 's|^PasswordFile=.*|PasswordFile=|' /etc/moxfserv/FServer.ini
# An upload kept for the purge to leave.
echo kept >"$work/kept.txt"
client upload --account john "$work/kept.txt" || fail "upload"
upload="$(ls /var/lib/moxfserv/Recv/*_john_kept.txt)"

step "transfer log, logrotate and fail2ban"
log=/var/log/moxfserv/Transfer.log
[ -e "$log" ] || fail "no $log: $(ls /var/log/moxfserv)"
refuse() {
  for n in $(seq "$1"); do
    status=0
    MOXF_PASSWORD=wrong moxfclient --port "$port" --quiet login --account "bad$2$n" 2>/dev/null || status=$?
    [ "$status" -eq 3 ] || fail "a wrong password gave status $status"
  done
}
matched() { fail2ban-regex "$1" /etc/fail2ban/filter.d/moxfserv.conf 2>&1 | sed -n 's/^Lines: .* \([0-9]*\) matched.*/\1/p'; }
command -v fail2ban-regex >/dev/null || fail "fail2ban is missing (scripts/deps.sh installs it)"
f2b=1
# fail2ban-client -t on a copy of the site's configuration with the jail on
# (the site's own jails, sshd's, may name logs this machine lacks).
jail_test() {
  rm -rf "$work/fail2ban"
  cp -a /etc/fail2ban "$work/fail2ban"
  rm -f "$work/fail2ban/jail.d/defaults-debian.conf"
  printf '[moxfserv]\nenabled = true\n' >"$work/fail2ban/jail.d/moxfserv-test.local"
  fail2ban-client -c "$work/fail2ban" -t >"$work/f2b.log" 2>&1 || { cat "$work/f2b.log"; fail "fail2ban-client -t"; }
  grep -q 'OK: configuration test is successful' "$work/f2b.log" || { cat "$work/f2b.log"; fail "fail2ban-client -t"; }
}
# logrotate reads its snippet, with the account and group it names.
logrotate -d -s "$work/logrotate.state" /etc/logrotate.d/moxfserv >"$work/logrotate.log" 2>&1 ||
  { cat "$work/logrotate.log"; fail "logrotate refuses its snippet"; }
refuse 3 a
if [ -n "$f2b" ]; then
  # The journal's filter: the same line as the system log carries it.
  line='Dec 16 09:00:01 host MoxFServ[123]: sess=0000002a peer=192.0.2.7 port=50122 event=login-refused account="bob" variant="U" reason="Invalid Password"'
  fail2ban-regex "$line" /etc/fail2ban/filter.d/moxfserv-journal.conf >"$work/journal.log" 2>&1 || true
  grep -q '^Lines: 1 lines, 0 ignored, 1 matched' "$work/journal.log" ||
    { cat "$work/journal.log"; fail "the journal filter misses a refused login"; }
  [ "$(matched "$log")" = 3 ] || fail "fail2ban found $(matched "$log") refused logins, not 3"
  jail_test
fi
if :; then
  logrotate -f -s "$work/logrotate.state" /etc/logrotate.d/moxfserv >"$work/logrotate.log" 2>&1 ||
    { cat "$work/logrotate.log"; fail "logrotate"; }
  [ -e "$log.1" ] || fail "logrotate left no $log.1"
  [ "$(stat -c %U:%G:%a "$log.1")" = moxfserv:adm:640 ] || fail "$log.1 is $(stat -c %U:%G:%a "$log.1")"
  # The server reopens the file at its name within about a second; until it
  # does, lines go on to the renamed file.
  for n in $(seq $((deadline * 2))); do
    refuse 1 "b$n"
    grep -q login-refused "$log" 2>/dev/null && break
    sleep 0.5
  done
  grep -q login-refused "$log" 2>/dev/null || fail "the server wrote on to $log.1 after the rotation"
  [ "$(stat -c %U:%G:%a "$log")" = moxfserv:adm:640 ] || fail "the new $log is $(stat -c %U:%G:%a "$log")"
  if [ -n "$f2b" ]; then
    # Every refused login once, in the old file or the new one.
    sent="$(grep -h -c login-refused "$log" "$log.1" | awk '{ s += $1 } END { print s }')"
    [ "$(( $(matched "$log") + $(matched "$log.1") ))" = "$sent" ] || fail "fail2ban does not match the $sent refused logins"
    [ "$(matched "$log.1")" -ge 3 ] || fail "the rotated file lost refused logins"
    jail_test
  fi
fi
stop_server
# The server counted the upload in the settings file, which keeps its owner and mode.
grep -q '^FileSequence=' /etc/moxfserv/FServer.ini || fail "no upload counter in FServer.ini"
[ "$(stat -c %U:%G:%a /etc/moxfserv/FServer.ini)" = moxfserv:moxfserv:600 ] || fail "FServer.ini after the server's rewrite"
for f in /var/log/moxfserv/*.log; do
  [ -e "$f" ] || fail "no log in /var/log/moxfserv"
  [ "$(stat -c %U:%G:%a "$f")" = moxfserv:adm:640 ] || fail "log $f is $(stat -c %U:%G:%a "$f")"
done

step "upgrade"
cp -p /etc/moxfserv/FServer.ini "$work/settings.before"
# The administrator's word on Recv/ (the office may only read) outlives the
# upgrade, and is applied where the directory drifted from it.
dpkg-statoverride --add moxfserv moxfserv-office 2750 /var/lib/moxfserv/Recv
chmod 2700 /var/lib/moxfserv/Recv
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" </dev/null >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "upgrade"; }
! grep -qi -e 'configuration file' -e 'conffile' "$work/upgrade.log" || { cat "$work/upgrade.log"; fail "the upgrade asked about a settings file"; }
cmp -s "$work/settings.before" /etc/moxfserv/FServer.ini || fail "the upgrade changed FServer.ini"
[ "$(stat -c %U:%G:%a /var/lib/moxfserv/Recv)" = moxfserv:moxfserv-office:2750 ] ||
  fail "the statoverride on Recv/ did not hold: $(stat -c %U:%G:%a /var/lib/moxfserv/Recv)"
dpkg-statoverride --remove /var/lib/moxfserv/Recv
chmod 2770 /var/lib/moxfserv/Recv
check_modes
[ -e "$upload" ] || fail "the upgrade lost an upload"

step "purge"
echo "for keeper" >"$outside/kept.txt"
as_office sh "$backoffice" queue "$outside/kept.txt" keeper >/dev/null || fail "queue for keeper"
dpkg --purge moxfserv >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
for phrase in 'removed the settings' '/var/log/moxfserv' 'uploads in /var/lib/moxfserv/Recv' \
              'home directories in /var/lib/moxfserv/MoxUsers' 'moxfserv (locked)' 'moxfserv-office' \
              "members: moxfserv,$office_user"; do
  grep -qF -- "$phrase" "$work/purge.log" || { cat "$work/purge.log"; fail "the purge does not say: $phrase"; }
done
for gone in /etc/moxfserv /var/log/moxfserv /var/lib/moxfserv/Locks /usr/sbin/MoxFServ "$unit" \
            /etc/systemd/system/moxfserv.service /etc/systemd/system/multi-user.target.wants/MoxalFServer.service; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone outlived the purge"
done
# Uploads and home directories stay for the administrator, and so does their
# owner: the account is kept, locked.
[ -e "$upload" ] && [ -e /var/lib/moxfserv/MoxUsers/keeper/kept.txt ] || fail "the purge took the users' data"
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
