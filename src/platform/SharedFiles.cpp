// The durable steps and the locked files that every platform builds from
// the calls of TFileSystem alone.
#include <cerrno>
#include <cstdio>

#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"
#include "platform/FsErrno.h"
#include "platform/SystemFileSystem.h"

namespace moxf {

TFsStatus ReadWholeFileBy(TFileSystem& AFs, const std::string& APath, std::string& AContent) {
  AContent.clear();
  const TFd fd = AFs.OpenRead(APath);
  if (fd < 0) return TFsStatus::Fail(fd.Error);
  char buf[65536];
  for (;;) {
    const TFsCount n = AFs.Read(fd, buf, sizeof buf);
    if (n < 0) {
      (void)AFs.Close(fd);
      return TFsStatus::Fail(n.Error);
    }
    AContent.append(buf, static_cast<size_t>(n));
    if (n < static_cast<long long>(sizeof buf)) break;
  }
  (void)AFs.Close(fd);
  return {};
}

TFsStatus ReadWholeFdBy(TFileSystem& AFs, int AFd, size_t AMax, std::string& AContent) {
  AContent.clear();
  char buf[65536];
  TSlice slice{buf, sizeof buf};
  for (int64_t at = 0;;) {
    const TFsCount n = AFs.ReadAt(AFd, at, &slice, 1);
    if (n < 0) return TFsStatus::Fail(n.Error);
    AContent.append(buf, static_cast<size_t>(n));
    at += n;
    if (AContent.size() > AMax) {
      AContent.clear();
      return TFsStatus::Fail(EFBIG);
    }
    if (n == 0) return {};
  }
}

TFsStatus TSystemFileSystem::ReadWholeFile(const std::string& APath, std::string& AContent) {
  return ReadWholeFileBy(*this, APath, AContent);
}

TFsStatus TSystemFileSystem::ReadWholeFd(int AFd, size_t AMax, std::string& AContent) {
  return ReadWholeFdBy(*this, AFd, AMax, AContent);
}

TFsStatus TFileSystemWrapper::ReadWholeFile(const std::string& APath, std::string& AContent) {
  Called("ReadWholeFile");
  return ReadWholeFileBy(*this, APath, AContent);
}

TFsStatus TFileSystemWrapper::ReadWholeFd(int AFd, size_t AMax, std::string& AContent) {
  Called("ReadWholeFd");
  return ReadWholeFdBy(*this, AFd, AMax, AContent);
}

TFsStatus ReplaceFileDurably(TFileSystem& AFs, const std::string& APath, const std::string& AContent,
                             const std::string& ATemp, bool AKeepOwner) {
  const std::string tmp = ATemp.empty() ? APath + ".new" : ATemp;
  int mode = AFs.FileMode(APath);
  (void)AFs.DeleteFile(tmp);  // a leftover of an interrupted replace
  // The new file has the old one's mode from its creation: a password in it
  // is never readable by more people than before, not even for a moment.
  const TFd fd = AFs.CreateNew(tmp, mode < 0 ? kNewFileMode : (mode & 0777));
  if (fd < 0) return TFsStatus::Fail(fd.Error);
  // Only the superuser may give a file away; for anyone else the new file
  // is theirs, as it would be without the wish (so a failure is no error).
  if (AKeepOwner && mode >= 0) (void)AFs.CopyOwner(APath, fd);
  TFsStatus done = AFs.WriteAll(fd, AContent.data(), AContent.size());
  if (done && mode >= 0) done = AFs.SetFileMode(fd, mode);
  if (done) done = AFs.SyncFile(fd);
  const TFsStatus closed = AFs.Close(fd);
  if (done) done = closed;
  if (done) done = AFs.RenameReplace(tmp, APath);
  if (!done) {
    (void)AFs.DeleteFile(tmp);
    return done;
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

TFd CreateLocked(TFileSystem& AFs, const std::string& APath, int AMode) {
  const TFd fd = AFs.CreatePrivate(APath, AMode);
  if (fd < 0) return TFd::Fail(fd.Error);
  auto lost = [&] {
    (void)AFs.Close(fd);
    return TFd::Fail(EAGAIN);
  };
  // Someone found the new file and is deleting it as left over.
  const TFsStatus locked = AFs.LockRecord(fd, true);
  if (!locked && HeldElsewhere(locked.Error)) return lost();
  // Without record locks on this file system the file goes unlocked.
  // Between the create and the lock someone may have deleted it as left
  // over (and another made the name anew): then this file has no name.
  if (!StillNamed(AFs, fd, APath)) return lost();
  return fd;
}

TFsStatus DeleteUnlessLocked(TFileSystem& AFs, const std::string& APath) {
  TDirEntry entry;
  const TFd fd = AFs.OpenRegular(APath, entry);
  if (fd == TFileSystem::kNotRegular) return AFs.DeleteFile(APath);
  if (fd < 0) return TFsStatus::Fail(fd.Error);
  TFileHandle file(AFs, fd);
  // A writer holds an exclusive lock for as long as it writes; a shared one
  // here keeps it from taking one until the name is gone.
  const TFsStatus locked = AFs.LockRecord(fd, false);
  if (!locked && HeldElsewhere(locked.Error)) return TFsStatus::Fail(EBUSY);
  // A new file under the name: not left over.
  if (!StillNamed(AFs, fd, APath)) return TFsStatus::Fail(EBUSY);
  return AFs.DeleteFile(APath);
}

TFd OpenLocked(TFileSystem& AFs, const std::string& APath) {
  TFd fd = AFs.OpenAppend(APath);
  if (fd < 0 && fd.Error == ENOENT) {
    fd = AFs.CreateNew(APath, kNewFileMode);
    if (fd < 0 && fd.Error == EEXIST) fd = AFs.OpenAppend(APath);
  }
  if (fd < 0) return TFd::Fail(fd.Error);
  const TFsStatus locked = AFs.LockRecord(fd, true);
  if (!locked) {
    (void)AFs.Close(fd);
    return TFd::Fail(HeldElsewhere(locked.Error) ? EAGAIN : locked.Error);
  }
  return fd;
}

TFsStatus TFsStatus::Fail(int AErr) { return {AErr != 0 ? AErr : EIO}; }
std::string TFsStatus::Text() const { return ErrorText(Error); }
TFd TFd::Fail(int AErr) { return {-1, AErr != 0 ? AErr : EIO}; }
std::string TFd::Text() const { return ErrorText(Error); }
TFsCount TFsCount::Fail(int AErr) { return {-1, AErr != 0 ? AErr : EIO}; }
std::string TFsCount::Text() const { return ErrorText(Error); }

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
