// POSIX file calls behind TFileSystem; see FileSystem.h.
#include "platform/FileSystem.h"
#include "platform/FsErrno.h"

#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

namespace moxf {

namespace {

bool StatPath(const std::string& APath, struct stat& ASt) {
  if (APath.empty()) {
    errno = ENOENT;
    return false;
  }
  return ::stat(APath.c_str(), &ASt) == 0;
}

int64_t Nanoseconds(const timespec& ATime) {
  return static_cast<int64_t>(ATime.tv_sec) * 1000000000 + ATime.tv_nsec;
}

void FillEntry(const struct stat& ASt, TDirEntry& AEntry) {
  AEntry.IsDir = S_ISDIR(ASt.st_mode);
  AEntry.IsRegular = S_ISREG(ASt.st_mode);
  AEntry.Size = ASt.st_size;
  AEntry.Device = ASt.st_dev;
  AEntry.Inode = ASt.st_ino;
  AEntry.ChangeNs = Nanoseconds(ASt.st_ctim);
  AEntry.ModifiedNs = Nanoseconds(ASt.st_mtim);
}

// A lease that breaks is signalled with SIGIO, whose default action ends the
// process. The leases taken here are given back at once and want no signal,
// so SIGIO is ignored, unless someone has set it up for themselves.
// Makes reads of AFd wait; false with errno when that failed.
bool ClearNonBlock(int AFd) {
  const int flags = ::fcntl(AFd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) == 0 || ::fcntl(AFd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void IgnoreLeaseBreaks() {
  static const bool done = [] {
    struct sigaction old {};
    if (::sigaction(SIGIO, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGIO, &ignore, nullptr);
    }
    return true;
  }();
  (void)done;
}

// OpenRegular of APath relative to the directory ADirFd (AT_FDCWD: the
// current one). A look first, so that no device is ever opened (opening one
// may do something); the descriptor's own fstat then decides, since the
// name may have been given to something else in between.
int OpenRegularIn(int ADirFd, const std::string& APath, TDirEntry& AEntry, bool ASeen) {
  struct stat st;
  if (APath.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (!ASeen && ::fstatat(ADirFd, APath.c_str(), &st, 0) != 0) return -1;
  if (!ASeen && !S_ISREG(st.st_mode)) {
    FillEntry(st, AEntry);
    return TFileSystem::kNotRegular;
  }
  int fd;
  do fd = ::openat(ADirFd, APath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  FillEntry(st, AEntry);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return TFileSystem::kNotRegular;
  }
  // O_NONBLOCK stays: reads of a regular file wait for the disk all the same.
  // The rare file system that says EAGAIN to one has it cleared then (ReadAt).
  return fd;
}

}  // namespace

bool TFileSystem::Exists(const std::string& APath) {
  struct stat st;
  return StatPath(APath, st);
}

bool TFileSystem::FileExists(const std::string& APath) {
  struct stat st;
  return StatPath(APath, st) && !S_ISDIR(st.st_mode);
}

bool TFileSystem::DirExists(const std::string& APath) {
  struct stat st;
  return StatPath(APath, st) && S_ISDIR(st.st_mode);
}

TFsStatus TFileSystem::Stat(const std::string& APath, TDirEntry& AEntry) {
  struct stat st;
  if (!StatPath(APath, st)) return FsResult(false);
  FillEntry(st, AEntry);
  return TFsStatus{};
}

TFsCount TFileSystem::ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) {
  constexpr int kMaxSlices = 64;
  iovec iov[kMaxSlices];
  if (ACount > kMaxSlices) ACount = kMaxSlices;
  for (int i = 0; i < ACount; ++i) iov[i] = {ASlices[i].Data, ASlices[i].Len};
  // A regular file reads short only at its end.
  ssize_t n;
  bool blocking = false;
  for (;;) {
    n = ::preadv(AFd, iov, ACount, static_cast<off_t>(AOffset));
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    if (errno != EAGAIN || blocking) break;
    blocking = ClearNonBlock(AFd);
    if (!blocking) break;
  }
  return CountResult(n);
}

void TFileSystem::StartWriteBack(int AFd, int64_t AOffset, int64_t ALen) {
  ::sync_file_range(AFd, AOffset, ALen, SYNC_FILE_RANGE_WRITE);
}

void TFileSystem::FlushRange(int AFd, int64_t AOffset, int64_t ALen) {
  int r;
  do r = ::sync_file_range(AFd, AOffset, ALen,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER);
  while (r < 0 && errno == EINTR);
}

TFd TFileSystem::Duplicate(int AFd) { return FdResult(::fcntl(AFd, F_DUPFD_CLOEXEC, 0)); }

TFd TFileSystem::CreateNew(const std::string& APath, int AMode) {
  int fd;
  do fd = ::open(APath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(AMode));
  while (fd < 0 && errno == EINTR);
  return FdResult(fd);
}

// Open files keep nobody out here: the ".rcv" is kept apart by its record lock.
TFd TFileSystem::CreatePrivate(const std::string& APath, int AMode) {
  return CreateNew(APath, AMode);
}

TFsStatus TFileSystem::CanCreateIn(const std::string& ADir) {
  int fd;
  do fd = ::open(ADir.empty() ? "." : ADir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kNewFileMode);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    ::close(fd);
    return TFsStatus{};
  }
  // Only a file system without unnamed files (or an older kernel) is tried
  // with a name; any other failure is the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return FsResult(false);
  char name[40];
  std::snprintf(name, sizeof name, ".moxfserv-check-%08x",
                static_cast<unsigned>(std::random_device{}()));
  const std::string probe = ADir + name;
  const TFd made = CreateNew(probe);
  if (made < 0) return TFsStatus::Fail(made.Error);
  Close(made);
  DeleteFile(probe);
  return {};
}

TFd TFileSystem::OpenRead(const std::string& APath) {
  int fd;
  do fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      errno = EISDIR;
      return FdResult(-1);
    }
  }
  return FdResult(fd);
}

TFd TFileSystem::OpenRegular(const std::string& APath, TDirEntry& AEntry, bool ASeen) {
  return FdResult(OpenRegularIn(AT_FDCWD, APath, AEntry, ASeen));
}

TWriters TFileSystem::Writers(int AFd, bool AHold) {
  IgnoreLeaseBreaks();
  // A read lease is refused with EAGAIN while any descriptor of the file is
  // open for writing. It is given back at once, or by the close: a writer
  // that opens the file meanwhile waits only for that.
  if (::fcntl(AFd, F_SETLEASE, F_RDLCK) == 0) {
    if (!AHold) ::fcntl(AFd, F_SETLEASE, F_UNLCK);
    return TWriters::None;
  }
  return errno == EAGAIN ? TWriters::Present : TWriters::Unknown;
}

void TFileSystem::EndLease(int AFd) { ::fcntl(AFd, F_SETLEASE, F_UNLCK); }

int64_t TFileSystem::FileClockNs() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

TFd TFileSystem::OpenAppend(const std::string& APath) {
  int fd;
  do fd = ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return FdResult(fd);
}

TFsStatus TFileSystem::WriteAll(int AFd, const void* AData, size_t ALen) {
  const char* p = static_cast<const char*>(AData);
  while (ALen > 0) {
    ssize_t n = ::write(AFd, p, ALen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FsResult(false);
    }
    if (n == 0) {
      errno = ENOSPC;
      return FsResult(false);
    }
    p += n;
    ALen -= static_cast<size_t>(n);
  }
  return TFsStatus{};
}

TFsCount TFileSystem::Read(int AFd, void* ABuf, size_t ALen) {
  char* p = static_cast<char*>(ABuf);
  size_t got = 0;
  while (got < ALen) {
    ssize_t n = ::read(AFd, p + got, ALen - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CountResult(-1);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return CountResult(static_cast<long long>(got));
}

TFsStatus TFileSystem::SyncFile(int AFd) { return FsResult(::fsync(AFd) == 0); }

TFsStatus TFileSystem::Close(int AFd) { return FsResult(::close(AFd) == 0); }

TFsStatus TFileSystem::RenameNoReplace(const std::string& AFrom, const std::string& ATo) {
  if (!FNoExclusiveRename.load(std::memory_order_relaxed)) {
    const TFsStatus renamed = RenameExclusive(AFrom, ATo);
    if (renamed) return renamed;
    if (renamed.Error != EINVAL && renamed.Error != ENOSYS && renamed.Error != EOPNOTSUPP)
      return renamed;
    FNoExclusiveRename.store(true, std::memory_order_relaxed);
  }
  // A hard link cannot replace either; the old name goes once the new one holds.
  const TFsStatus linked = HardLink(AFrom, ATo);
  if (!linked) return linked;
  const TFsStatus deleted = DeleteFile(AFrom);
  if (deleted) return deleted;
  // The old name stays: the new one goes again, so the file has one name.
  DeleteFile(ATo);
  return deleted;
}

TFsStatus TFileSystem::RenameExclusive(const std::string& AFrom, const std::string& ATo) {
  return FsResult(::renameat2(AT_FDCWD, AFrom.c_str(), AT_FDCWD, ATo.c_str(), RENAME_NOREPLACE) == 0);
}

TFsStatus TFileSystem::HardLink(const std::string& AFrom, const std::string& ATo) {
  if (::link(AFrom.c_str(), ATo.c_str()) == 0) return TFsStatus{};
  if (errno != EEXIST) return FsResult(false);
  // Over NFS a link whose reply was lost is sent again and then finds its own
  // name: both names leading to the same file means it was made.
  struct stat from, to;
  if (StatPath(AFrom, from) && ::lstat(ATo.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
      from.st_ino == to.st_ino)
    return {};
  return TFsStatus::Fail(EEXIST);
}

TFsStatus TFileSystem::RenameReplace(const std::string& AFrom, const std::string& ATo) {
  return FsResult(::rename(AFrom.c_str(), ATo.c_str()) == 0);
}

TFsStatus TFileSystem::DeleteFile(const std::string& APath) {
  return FsResult(::unlink(APath.c_str()) == 0);
}

TFsStatus TFileSystem::MakeDir(const std::string& APath) {
  return FsResult(::mkdir(APath.c_str(), kNewDirMode) == 0);
}

TFsStatus TFileSystem::SyncDir(const std::string& ADir) {
  int fd = ::open(ADir.empty() ? "." : ADir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsResult(false);
  bool ok = ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  errno = err;
  return FsResult(ok);
}

TFsStatus TFileSystem::ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) {
  AEntries.clear();
  DIR* d = ::opendir(ADir.c_str());
  if (!d) return FsResult(false);
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    TDirEntry entry;
    entry.Name = e->d_name;
    // The listing tells files from directories; only links and file systems
    // that do not say are looked at, so a long queue costs no call per entry.
    if (e->d_type == DT_REG || e->d_type == DT_DIR) {
      entry.IsDir = e->d_type == DT_DIR;
      entry.IsRegular = e->d_type == DT_REG;
      entry.Size = -1;
    } else {
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
        entry.IsDir = S_ISDIR(st.st_mode);
        entry.IsRegular = S_ISREG(st.st_mode);
        entry.Size = st.st_size;
      } else {
        entry.IsDir = e->d_type == DT_DIR;
        entry.Size = -1;
      }
    }
    AEntries.push_back(std::move(entry));
  }
  ::closedir(d);
  return TFsStatus{};
}

TFd TFileSystem::LockExclusive(const std::string& APath) {
  int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FdResult(-1);
  int r;
  do r = ::flock(fd, LOCK_EX);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return FdResult(-1);
  }
  return FdResult(fd);
}

TFsStatus TFileSystem::LockRecord(int AFd, bool AExclusive) {
  struct flock fl {};
  fl.l_type = static_cast<short>(AExclusive ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  int r;
  do r = ::fcntl(AFd, F_OFD_SETLK, &fl);
  while (r < 0 && errno == EINTR);
  return FsResult(r == 0);
}

TFd TFileSystem::OpenDir(const std::string& ADir) {
  int fd;
  do fd = ::open(ADir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return FdResult(fd);
}

TFd TFileSystem::OpenRegularAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry,
                               bool ASeen) {
  if (ADir.Fd < 0) return OpenRegular(ADir.Path + AName, AEntry, ASeen);
  return FdResult(OpenRegularIn(ADir.Fd, AName, AEntry, ASeen));
}

TFsStatus TFileSystem::StatAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry) {
  if (ADir.Fd < 0) return Stat(ADir.Path + AName, AEntry);
  struct stat st;
  if (AName.empty()) return TFsStatus::Fail(ENOENT);
  if (::fstatat(ADir.Fd, AName.c_str(), &st, 0) != 0) return FsResult(false);
  FillEntry(st, AEntry);
  return TFsStatus{};
}

TFsStatus TFileSystem::DeleteAt(const TDirRef& ADir, const std::string& AName) {
  if (ADir.Fd < 0) return DeleteFile(ADir.Path + AName);
  return FsResult(::unlinkat(ADir.Fd, AName.c_str(), 0) == 0);
}

TFsStatus TFileSystem::StatFd(int AFd, TDirEntry& AEntry) {
  struct stat st;
  if (::fstat(AFd, &st) != 0) return FsResult(false);
  FillEntry(st, AEntry);
  return TFsStatus{};
}

int TFileSystem::FileMode(const std::string& APath) {
  struct stat st;
  if (!StatPath(APath, st)) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TFsStatus TFileSystem::SetFileMode(int AFd, int AMode) {
  return FsResult(::fchmod(AFd, static_cast<mode_t>(AMode)) == 0);
}

TFsStatus TFileSystem::CopyOwner(const std::string& APath, int AFd) {
  struct stat st;
  if (!StatPath(APath, st)) return FsResult(false);
  return FsResult(::fchown(AFd, st.st_uid, st.st_gid) == 0);
}

TFileSystem& DefaultFileSystem() {
  struct THolding : TFileSystem {
    THolding() { FHoldsDirs = true; }
  };
  static THolding fs;
  return fs;
}

// Held directories; see FileSystem.h.

TFd TFileSystem::OpenHeldDir(const std::string& ADir) {
  if (!FHoldsDirs) {
    errno = ENOTSUP;
    return FdResult(-1);
  }
  int fd;
  do fd = ::open(ADir.empty() ? "." : ADir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return FdResult(fd);
}

TFsStatus TFileSystem::SyncHeldDir(int ADirFd, const std::string& ADir) {
  if (ADirFd < 0) return SyncDir(ADir);
  return FsResult(::fsync(ADirFd) == 0);
}

TFsStatus TFileSystem::RenameNoReplaceIn(int ADirFd, const std::string& ADir, const std::string& AFrom,
                                    const std::string& ATo) {
  if (ADirFd >= 0 && !FNoExclusiveRename.load(std::memory_order_relaxed)) {
    if (::renameat2(ADirFd, AFrom.c_str(), ADirFd, ATo.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return FsResult(false);
  }
  // No such rename here: the paths' way, which remembers that and links.
  return RenameNoReplace(ADir + AFrom, ADir + ATo);
}

std::string LastErrorText() {
  char buf[256];
  return ::strerror_r(errno, buf, sizeof buf);
}

std::string ErrorText(int AErr) {
  char buf[256];
  return ::strerror_r(AErr, buf, sizeof buf);
}

std::string MakeAbsolutePath(const std::string& APath) {
  if (!APath.empty() && APath[0] == '/') return APath;
  std::string cwd;
  for (size_t size = 256; size <= (1u << 20); size *= 2) {
    cwd.resize(size);
    if (::getcwd(cwd.data(), cwd.size())) {
      cwd.resize(cwd.find('\0'));
      if (cwd.empty() || cwd.back() != '/') cwd += '/';
      return cwd + APath;
    }
    if (errno != ERANGE) break;
  }
  return APath;
}

std::string DirOf(const std::string& APath) {
  size_t p = APath.rfind('/');
  return p == std::string::npos ? std::string() : APath.substr(0, p + 1);
}

bool StorageKindOf(const std::string& ADir, TStorageKind& AKind) {
  // A directory the start has yet to make lies where the nearest one above it does.
  std::string dir = ADir;
  for (;;) {
    struct statfs st {};
    if (::statfs(dir.empty() ? "/" : dir.c_str(), &st) == 0) {
      AKind = StorageKindOfType(static_cast<uint64_t>(st.f_type));
      return true;
    }
    if (errno != ENOENT || dir.empty() || dir == "/") return false;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    dir = DirOf(dir);
  }
}

}  // namespace moxf
