#!/bin/sh
# A sample back office for MoxFServ: queues files for the handhelds and
# collects what they uploaded. Run it as a member of the group
# moxfserv-office (adduser NAME moxfserv-office), never as root.
#
#   backoffice.sh [-d DATA_DIR] queue FILE ACCOUNT   queue FILE for ACCOUNT
#   backoffice.sh [-d DATA_DIR] queue FILE --all     ... for every account
#   backoffice.sh [-d DATA_DIR] collect FOLDER       move the uploads to FOLDER
#
# DATA_DIR is the server's program directory, /var/lib/moxfserv by default.
set -eu

# What we make the server must read, and remove once delivered: the group
# writes too, and new home directories take the group of MoxUsers/.
umask 0002

usage() {
  echo "usage: ${0##*/} [-d DATA_DIR] queue FILE ACCOUNT|--all" >&2
  echo "       ${0##*/} [-d DATA_DIR] collect FOLDER" >&2
  exit 2
}
die() {
  echo "${0##*/}: $*" >&2
  exit 1
}

data=/var/lib/moxfserv
while getopts d: opt; do
  case $opt in
    d) data=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
users=$data/MoxUsers
recv=$data/Recv

# Puts FILE into the home directory HOME under its own name. It is written
# under a temporary name that the server cannot open (mode 0600: a delivery
# that lists it skips it) and renamed when whole, so a handheld never gets
# half a file.
queue_one() {
  file=$1 home=$2
  name=${file##*/}
  tmp=$home/.backoffice.$$.tmp
  (umask 0077 && cat -- "$file" >"$tmp") || { rm -f -- "$tmp"; die "cannot write $tmp"; }
  chmod 0664 -- "$tmp"
  mv -f -- "$tmp" "$home/$name" || { rm -f -- "$tmp"; die "cannot queue $home/$name"; }
  echo "queued $name for ${home##*/}"
}

case $1 in
  queue)
    [ $# -eq 3 ] || usage
    file=$2 account=$3
    [ -f "$file" ] && [ -r "$file" ] || die "$file: no readable file"
    case ${file##*/} in
      .* | '') die "$file: a name that begins with a dot is not queued" ;;
    esac
    if [ "$account" = --all ]; then
      found=
      for home in "$users"/*/; do
        [ -d "$home" ] || continue
        queue_one "$file" "${home%/}"
        found=1
      done
      [ -n "$found" ] || die "no account has a home directory in $users"
    else
      case $account in
        '' | .* | */*) die "$account: not an account name" ;;
      esac
      # A new account's home directory: it inherits the group (set-group-ID
      # bit of MoxUsers/) and, through the umask, the group's write.
      [ -d "$users/$account" ] || mkdir -- "$users/$account" || die "cannot make $users/$account"
      queue_one "$file" "$users/$account"
    fi
    ;;
  collect)
    [ $# -eq 2 ] || usage
    folder=$2
    [ -d "$folder" ] || die "$folder: no folder"
    for f in "$recv"/*; do
      [ -f "$f" ] || continue
      name=${f##*/}
      # An upload still arriving (or one cut short) ends in .rcv: not ours yet.
      case $name in *.rcv) continue ;; esac
      if [ -e "$folder/$name" ]; then
        echo "${0##*/}: $folder/$name exists; $f left in place" >&2
        continue
      fi
      # Copied whole before the upload goes: a failure leaves it where it was.
      cp -- "$f" "$folder/$name.part" && mv -- "$folder/$name.part" "$folder/$name" &&
        rm -f -- "$f" || die "cannot collect $f"
      echo "collected $name"
    done
    ;;
  *) usage ;;
esac
