// The durable steps and the locked files that every platform builds from
// the calls of TFileSystem alone.
#include <cerrno>
#include <cstdio>

#include "platform/FileSystem.h"

namespace moxf {

bool TFileSystem::ReadWholeFile(const std::string& APath, std::string& AContent) {
  AContent.clear();
  int fd = OpenRead(APath);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    long long n = Read(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      Close(fd);
      errno = err;
      return false;
    }
    AContent.append(buf, static_cast<size_t>(n));
    if (n < static_cast<long long>(sizeof buf)) break;
  }
  Close(fd);
  return true;
}

bool TFileSystem::ReadWholeFd(int AFd, size_t AMax, std::string& AContent) {
  AContent.clear();
  char buf[65536];
  TSlice slice{buf, sizeof buf};
  for (int64_t at = 0;;) {
    long long n = ReadAt(AFd, at, &slice, 1);
    if (n < 0) return false;
    AContent.append(buf, static_cast<size_t>(n));
    at += n;
    if (AContent.size() > AMax) {
      AContent.clear();
      errno = EFBIG;
      return false;
    }
    if (n == 0) return true;
  }
}

bool ReplaceFileDurably(TFileSystem& AFs, const std::string& APath, const std::string& AContent,
                        const std::string& ATemp, bool AKeepOwner) {
  const std::string tmp = ATemp.empty() ? APath + ".new" : ATemp;
  int mode = AFs.FileMode(APath);
  AFs.DeleteFile(tmp);  // a leftover of an interrupted replace
  // The new file has the old one's mode from its creation: a password in it
  // is never readable by more people than before, not even for a moment.
  int fd = AFs.CreateNew(tmp, mode < 0 ? kNewFileMode : (mode & 0777));
  if (fd < 0) return false;
  // Only the superuser may give a file away; for anyone else the new file
  // is theirs, as it would be without the wish (so a failure is no error).
  if (AKeepOwner && mode >= 0) AFs.CopyOwner(APath, fd);
  bool ok = AFs.WriteAll(fd, AContent.data(), AContent.size()) &&
            (mode < 0 || AFs.SetFileMode(fd, mode)) && AFs.SyncFile(fd);
  int err = errno;
  if (!AFs.Close(fd) && ok) {
    ok = false;
    err = errno;
  }
  if (ok && !AFs.RenameReplace(tmp, APath)) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    AFs.DeleteFile(tmp);
    errno = err;
    return false;
  }
  return AFs.SyncDir(DirOf(APath));
}

namespace {

// A conflicting lock is reported as EAGAIN or EACCES, depending on the system.
bool HeldElsewhere(int AErr) { return AErr == EAGAIN || AErr == EACCES; }

// Whether APath still names the open file AFd.
bool StillNamed(TFileSystem& AFs, int AFd, const std::string& APath) {
  TDirEntry mine, there;
  if (!AFs.StatFd(AFd, mine)) return true;  // cannot tell: as if nothing happened
  if (!AFs.Stat(APath, there)) return false;
  return mine.Device == there.Device && mine.Inode == there.Inode;
}

}  // namespace

int CreateLocked(TFileSystem& AFs, const std::string& APath, int AMode) {
  const int fd = AFs.CreatePrivate(APath, AMode);
  if (fd < 0) return -1;
  auto lost = [&] {
    AFs.Close(fd);
    errno = EAGAIN;
    return -1;
  };
  // Someone found the new file and is deleting it as left over.
  if (!AFs.LockRecord(fd, true) && HeldElsewhere(errno)) return lost();
  // Without record locks on this file system the file goes unlocked.
  // Between the create and the lock someone may have deleted it as left
  // over (and another made the name anew): then this file has no name.
  if (!StillNamed(AFs, fd, APath)) return lost();
  return fd;
}

bool DeleteUnlessLocked(TFileSystem& AFs, const std::string& APath) {
  TDirEntry entry;
  int fd = AFs.OpenRegular(APath, entry);
  if (fd == TFileSystem::kNotRegular) return AFs.DeleteFile(APath);
  if (fd < 0) return false;
  TFileHandle file(AFs, fd);
  // A writer holds an exclusive lock for as long as it writes; a shared one
  // here keeps it from taking one until the name is gone.
  if (!AFs.LockRecord(fd, false) && HeldElsewhere(errno)) {
    errno = EBUSY;
    return false;
  }
  if (!StillNamed(AFs, fd, APath)) {
    errno = EBUSY;  // a new file under the name: not left over
    return false;
  }
  return AFs.DeleteFile(APath);
}

int OpenLocked(TFileSystem& AFs, const std::string& APath) {
  int fd = AFs.OpenAppend(APath);
  if (fd < 0 && errno == ENOENT) {
    fd = AFs.CreateNew(APath, kNewFileMode);
    if (fd < 0 && errno == EEXIST) fd = AFs.OpenAppend(APath);
  }
  if (fd < 0) return -1;
  if (!AFs.LockRecord(fd, true)) {
    int err = errno;
    AFs.Close(fd);
    errno = HeldElsewhere(err) ? EAGAIN : err;
    return -1;
  }
  return fd;
}

TStorageKind StorageKindOfType(uint64_t AType) {
  // The magic numbers of <linux/magic.h> and of the file systems that keep
  // theirs apart. Every FUSE mount counts as shared (GlusterFS, CephFS's
  // client, MooseFS, sshfs, ...): for one that is not, waiting only delays.
  static const struct {
    uint64_t Magic;
    const char* Type;
    bool Shared;
  } kinds[] = {
      {0x6969, "nfs", true},           {0x517B, "smb", true},
      {0xFF534D42, "cifs", true},      {0xFE534D42, "smb2", true},
      {0x00C36400, "ceph", true},      {0x65735546, "fuse", true},
      {0x01021997, "9p", true},        {0x5346414F, "afs", true},
      {0x6B414653, "afs", true},       {0x73757245, "coda", true},
      {0x564C, "ncp", true},           {0x0BD00BD0, "lustre", true},
      {0x47504653, "gpfs", true},      {0x7461636F, "ocfs2", true},
      {0x01161970, "gfs2", true},      {0x20030528, "orangefs", true},
      {0x19830326, "beegfs", true},    {0xEF53, "ext4", false},
      {0x58465342, "xfs", false},      {0x9123683E, "btrfs", false},
      {0x01021994, "tmpfs", false},    {0x794C7630, "overlayfs", false},
      {0x2FC12FC1, "zfs", false},      {0xF2F52010, "f2fs", false},
      {0x858458F6, "ramfs", false},    {0x4D44, "vfat", false},
      {0x2011BAB0, "exfat", false},    {0x5346544E, "ntfs", false},
      {0x52654973, "reiserfs", false}, {0x3153464A, "jfs", false},
      {0xCA451A4E, "bcachefs", false}, {0x3434, "nilfs", false},
  };
  for (const auto& k : kinds)
    if (k.Magic == AType) return {k.Shared, k.Type};
  char unknown[32];
  std::snprintf(unknown, sizeof unknown, "0x%llx", static_cast<unsigned long long>(AType));
  return {false, unknown};
}

}  // namespace moxf
