#!/usr/bin/env bash
# fairfloor.sh MOXFSERV [REPS]: the side-by-side kit's file floor
# (../shared/bench/filefloor.sh) with the delivery checks this server's
# behaviour requires added to the floor's delivered files, so that the
# download ratios compare like with like:
# - a file still being written never goes: a read lease is taken after the
#   open and given back once the file is read (two fcntl);
# - a delivered file is deleted only while it is the one that was sent and
#   nobody writes it: a stat of its name and a lease before the unlink
#   (one fstatat, one fcntl).
# Uploads are unchanged: the floor's write, fdatasync, rename and directory
# fsync are already what a stored upload takes. Prints filefloor's lines.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: fairfloor.sh PATH/MoxFServ [REPS]" >&2; exit 64; }
kit="$(cd "$(dirname "$0")/../../shared/bench" 2>/dev/null && pwd || true)"
[ -n "$kit" ] && [ -f "$kit/nullserv.c" ] || { echo "the kit is not beside the project (../shared/bench)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$kit/filefloor.sh" "$kit/moxfload.c" "$kit/nullserv.c" "$work/"
python3 - "$work/nullserv.c" <<'PY'
import sys
path = sys.argv[1]
text = open(path).read()
def patch(old, new):
    global text
    if text.count(old) != 1:
        sys.exit("fairfloor: the floor's source changed; cannot add the checks at: " + old[:60])
    text = text.replace(old, new)
# The writer check when the file is opened, the lease given back once read.
patch("""        c->dsize = st.st_size;
        nl = snprintf""", """        c->dsize = st.st_size;
        (void)fcntl(c->dfd, F_SETLEASE, F_RDLCK);
        nl = snprintf""")
patch("""    c->sending = 0; /* short block sent: the "file" is closed */""",
      """    if (c->dfd >= 0) (void)fcntl(c->dfd, F_SETLEASE, F_UNLCK);
    c->sending = 0; /* short block sent: the "file" is closed */""")
# The name still names the file sent, and nobody writes it, before the unlink.
patch("""            unlinkat(g_outdfd, c->names[c->file_idx], 0);""",
      """            struct stat named;
            (void)fstatat(g_outdfd, c->names[c->file_idx], &named, 0);
            (void)fcntl(c->dfd, F_SETLEASE, F_RDLCK);
            unlinkat(g_outdfd, c->names[c->file_idx], 0);""")
open(path, "w").write(text)
PY
bash "$work/filefloor.sh" "$(readlink -f "$1")" "${2:-5}"
