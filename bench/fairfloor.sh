#!/usr/bin/env bash
# fairfloor.sh MOXFSERV [REPS]: floor.sh with the delivery checks this
# server's behaviour requires added to the floor's delivered files, so that
# the download ratios compare like with like:
# - a file still being written never goes: a read lease is taken after the
#   open and given back once the file is read (two fcntl);
# - a delivered file is deleted only while it is the one that was sent and
#   nobody writes it: a stat of its name and a lease before the unlink
#   (one fstatat, one fcntl).
# Uploads are unchanged: the floor's write, fdatasync, rename and directory
# fsync are already what a stored upload takes. Prints floor.sh's lines.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: fairfloor.sh PATH/MoxFServ [REPS]" >&2; exit 64; }
FLOOR_FAIR=1 exec bash "$(dirname "$0")/floor.sh" "$@"
