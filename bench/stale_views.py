#!/usr/bin/env python3
"""How long one mount of a shared file system shows another mount's old state.

    python3 bench/stale_views.py DIR_A DIR_B [TRIES]

DIR_A and DIR_B are one directory of the share reached through two mounts
(two machines, or two mounts of one volume on one machine). Mount A changes
files there; mount B has just looked at them, as an instance's scan would
(stat, open, read), and is polled every 2 ms until it shows the change. For
each case it prints the median and the longest time B showed the old state,
in seconds (0: B was right at the first look; 5: still old after 5 s), and
in how many of TRIES (default 7) it was ever wrong:

    rename_away_stat/open/list  a name renamed away on A, looked up on B by
                                stat, by open, in the directory listing
    unlink_open, unlink_read    a file unlinked on A opened, and read, on B
    write_close                 a file written and closed on A (no fsync)
                                read whole on B
    rewrite_in_place            the same bytes rewritten in place on A
    rename_replace              a file replaced by a rename on A

MoxFServ instances sharing their directories need all of them at 0; see
docs/scale-out.md for the mount and volume options that give that.
"""
import errno
import os
import statistics
import sys
import time

CAP = 5.0
STEP = 0.002


def write(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)


def read(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.read(fd, 1 << 17)
    finally:
        os.close(fd)


def exists(path):
    try:
        os.stat(path)
        return True
    except FileNotFoundError:
        return False


def opens(path):
    try:
        os.close(os.open(path, os.O_RDONLY))
        return True
    except FileNotFoundError:
        return False


def listed(path):
    return os.path.basename(path) in os.listdir(os.path.dirname(path))


def reads(path, data):
    """Whether path reads as data; a name not (or no longer) there does not."""
    try:
        return read(path) == data
    except FileNotFoundError:
        return False


def stale_for(stale):
    """Seconds during which stale() held (or raised, say ESTALE), up to CAP; 0 if never."""
    t0 = time.monotonic()
    wrong = False
    while True:
        try:
            if not stale():
                break
        except OSError as e:
            if e.errno not in (errno.ESTALE, errno.EIO):
                raise
        wrong = True
        if time.monotonic() - t0 > CAP:
            return CAP
        time.sleep(STEP)
    return time.monotonic() - t0 if wrong else 0.0


def look(path_b):
    """B looks at the file as a scan does, so that its caches hold it."""
    for _ in range(3):
        os.stat(path_b)
        read(path_b)
    listed(path_b)


def one_try(a, b, tag, results):
    old, new = b"o" * 1000, b"n" * 1000

    for how, still_there in (("stat", exists), ("open", opens), ("list", listed)):
        name = f"{tag}.r{how}"
        write(f"{a}/{name}", old)
        look(f"{b}/{name}")
        os.rename(f"{a}/{name}", f"{a}/{tag}.moved")
        results["rename_away_" + how].append(stale_for(lambda: still_there(f"{b}/{name}")))
        os.unlink(f"{a}/{tag}.moved")

    for how, still_there in (("open", lambda p: opens(p)), ("read", lambda p: reads(p, old))):
        name = f"{tag}.u{how}"
        write(f"{a}/{name}", old)
        look(f"{b}/{name}")
        os.unlink(f"{a}/{name}")
        results["unlink_" + how].append(stale_for(lambda: still_there(f"{b}/{name}")))

    # written in pieces and closed without fsync, as a back office's copy might be
    data = bytes(range(256)) * 256
    name = f"{tag}.c"
    fd = os.open(f"{a}/{name}", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    for off in range(0, len(data), 4096):
        os.write(fd, data[off:off + 4096])
    os.close(fd)
    results["write_close"].append(stale_for(lambda: not reads(f"{b}/{name}", data)))
    os.unlink(f"{a}/{name}")

    def rewrite_in_place(path):
        fd = os.open(path, os.O_WRONLY)
        try:
            os.pwrite(fd, new, 0)
            os.fsync(fd)
        finally:
            os.close(fd)

    def rename_replace(path):
        write(f"{path}.new", new)
        os.rename(f"{path}.new", path)

    # B read the old content; A changes it, in place or by a rename over it.
    for key, change, suffix in (("rewrite_in_place", rewrite_in_place, "w"),
                                ("rename_replace", rename_replace, "p")):
        name = f"{tag}.{suffix}"
        write(f"{a}/{name}", old)
        look(f"{b}/{name}")
        change(f"{a}/{name}")
        results[key].append(stale_for(lambda: not reads(f"{b}/{name}", new)))
        os.unlink(f"{a}/{name}")

def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    a, b = sys.argv[1], sys.argv[2]
    tries = int(sys.argv[3]) if len(sys.argv) == 4 else 7
    results = {k: [] for k in ("rename_away_stat", "rename_away_open", "rename_away_list",
                               "unlink_open", "unlink_read", "write_close", "rewrite_in_place",
                               "rename_replace")}
    for i in range(tries):
        one_try(a, b, f"stale{os.getpid()}_{i}", results)
    for key, v in results.items():
        print(f"{key}_median_s={statistics.median(v):.3f}")
        print(f"{key}_max_s={max(v):.3f}")
        print(f"{key}_stale_tries={sum(1 for x in v if x > 0)}")


if __name__ == "__main__":
    main()
