// POSIX file calls behind TFileSystem; see FileSystem.h and SystemFileSystem.h.
#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"
#include "platform/SystemFileSystem.h"
#include "platform/FsErrno.h"

#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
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

bool TSystemFileSystem::Exists(const std::string& APath) {
  struct stat st;
  return StatPath(APath, st);
}

bool TSystemFileSystem::FileExists(const std::string& APath) {
  struct stat st;
  return StatPath(APath, st) && !S_ISDIR(st.st_mode);
}

bool TSystemFileSystem::DirExists(const std::string& APath) {
  struct stat st;
  return StatPath(APath, st) && S_ISDIR(st.st_mode);
}

TFsStatus TSystemFileSystem::Stat(const std::string& APath, TDirEntry& AEntry) {
  struct stat st;
  if (!StatPath(APath, st)) return FsResult(false);
  FillEntry(st, AEntry);
  return TFsStatus{};
}

TFsCount TSystemFileSystem::ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) {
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

void TSystemFileSystem::StartWriteBack(int AFd, int64_t AOffset, int64_t ALen) {
  ::sync_file_range(AFd, AOffset, ALen, SYNC_FILE_RANGE_WRITE);
}

void TSystemFileSystem::FlushRange(int AFd, int64_t AOffset, int64_t ALen) {
  int r;
  do r = ::sync_file_range(AFd, AOffset, ALen,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER);
  while (r < 0 && errno == EINTR);
}

TFd TSystemFileSystem::Duplicate(int AFd) { return FdResult(::fcntl(AFd, F_DUPFD_CLOEXEC, 0)); }

TFd TSystemFileSystem::CreateNew(const std::string& APath, int AMode) {
  int fd;
  do fd = ::open(APath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(AMode));
  while (fd < 0 && errno == EINTR);
  return FdResult(fd);
}

// Open files keep nobody out here: the ".rcv" is kept apart by its record lock.
TFd TSystemFileSystem::CreatePrivate(const std::string& APath, int AMode) {
  return CreateNew(APath, AMode);
}

TFsStatus TSystemFileSystem::CanCreateIn(const std::string& ADir) {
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
  const TFd made = CreateNew(probe, kNewFileMode);
  if (made < 0) return TFsStatus::Fail(made.Error);
  (void)Close(made);
  (void)DeleteFile(probe);
  return {};
}

TFd TSystemFileSystem::OpenRead(const std::string& APath) {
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

TFd TSystemFileSystem::OpenRegular(const std::string& APath, TDirEntry& AEntry, bool ASeen) {
  return FdResult(OpenRegularIn(AT_FDCWD, APath, AEntry, ASeen));
}

TWriters TSystemFileSystem::Writers(int AFd, bool AHold) {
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

void TSystemFileSystem::EndLease(int AFd) { ::fcntl(AFd, F_SETLEASE, F_UNLCK); }

int64_t TSystemFileSystem::FileClockNs() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now);
}

TFd TSystemFileSystem::OpenAppend(const std::string& APath) {
  int fd;
  do fd = ::open(APath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return FdResult(fd);
}

TFsStatus TSystemFileSystem::WriteAll(int AFd, const void* AData, size_t ALen) {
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

TFsCount TSystemFileSystem::Read(int AFd, void* ABuf, size_t ALen) {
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

TFsStatus TSystemFileSystem::SyncFile(int AFd) { return FsResult(::fsync(AFd) == 0); }

TFsStatus TSystemFileSystem::Close(int AFd) { return FsResult(::close(AFd) == 0); }

TFsStatus TSystemFileSystem::RenameNoReplace(const std::string& AFrom, const std::string& ATo) {
  return RenameNoReplaceBy(*this, FNoExclusiveRename, AFrom, ATo);
}

TFsStatus TSystemFileSystem::RenameExclusive(const std::string& AFrom, const std::string& ATo) {
  return FsResult(::renameat2(AT_FDCWD, AFrom.c_str(), AT_FDCWD, ATo.c_str(), RENAME_NOREPLACE) == 0);
}

TFsStatus TSystemFileSystem::HardLink(const std::string& AFrom, const std::string& ATo) {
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

TFsStatus TSystemFileSystem::RenameReplace(const std::string& AFrom, const std::string& ATo) {
  return FsResult(::rename(AFrom.c_str(), ATo.c_str()) == 0);
}

TFsStatus TSystemFileSystem::DeleteFile(const std::string& APath) {
  return FsResult(::unlink(APath.c_str()) == 0);
}

TFsStatus TSystemFileSystem::MakeDir(const std::string& APath) {
  return FsResult(::mkdir(APath.c_str(), kNewDirMode) == 0);
}

TFsStatus TSystemFileSystem::SyncDir(const std::string& ADir) {
  int fd = ::open(ADir.empty() ? "." : ADir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsResult(false);
  bool ok = ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  errno = err;
  return FsResult(ok);
}

TFsStatus TSystemFileSystem::ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) {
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

TFd TSystemFileSystem::LockExclusive(const std::string& APath) {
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

TFsStatus TSystemFileSystem::LockRecord(int AFd, bool AExclusive) {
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

TFd TSystemFileSystem::OpenDir(const std::string& ADir) {
  int fd;
  do fd = ::open(ADir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return FdResult(fd);
}

TFd TSystemFileSystem::OpenRegularAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry,
                               bool ASeen) {
  if (ADir.Fd < 0) return OpenRegular(ADir.Path + AName, AEntry, ASeen);
  return FdResult(OpenRegularIn(ADir.Fd, AName, AEntry, ASeen));
}

TFsStatus TSystemFileSystem::StatAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry) {
  if (ADir.Fd < 0) return Stat(ADir.Path + AName, AEntry);
  struct stat st;
  if (AName.empty()) return TFsStatus::Fail(ENOENT);
  if (::fstatat(ADir.Fd, AName.c_str(), &st, 0) != 0) return FsResult(false);
  FillEntry(st, AEntry);
  return TFsStatus{};
}

TFsStatus TSystemFileSystem::DeleteAt(const TDirRef& ADir, const std::string& AName) {
  if (ADir.Fd < 0) return DeleteFile(ADir.Path + AName);
  return FsResult(::unlinkat(ADir.Fd, AName.c_str(), 0) == 0);
}

TFsStatus TSystemFileSystem::StatFd(int AFd, TDirEntry& AEntry) {
  struct stat st;
  if (::fstat(AFd, &st) != 0) return FsResult(false);
  FillEntry(st, AEntry);
  return TFsStatus{};
}

int TSystemFileSystem::FileMode(const std::string& APath) {
  struct stat st;
  if (!StatPath(APath, st)) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TFsStatus TSystemFileSystem::SetFileMode(int AFd, int AMode) {
  return FsResult(::fchmod(AFd, static_cast<mode_t>(AMode)) == 0);
}

TFsStatus TSystemFileSystem::CopyOwner(const std::string& APath, int AFd) {
  struct stat st;
  if (!StatPath(APath, st)) return FsResult(false);
  return FsResult(::fchown(AFd, st.st_uid, st.st_gid) == 0);
}

TFileSystem& DefaultFileSystem() {
  static TSystemFileSystem fs;
  return fs;
}

// Held directories; see FileSystem.h.

TFd TSystemFileSystem::OpenHeldDir(const std::string& ADir) {
  int fd;
  do fd = ::open(ADir.empty() ? "." : ADir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return FdResult(fd);
}

TFsStatus TSystemFileSystem::SyncHeldDir(int ADirFd, const std::string& ADir) {
  if (ADirFd < 0) return SyncDir(ADir);
  return FsResult(::fsync(ADirFd) == 0);
}

TFsStatus TSystemFileSystem::RenameNoReplaceIn(int ADirFd, const std::string& ADir, const std::string& AFrom,
                                    const std::string& ATo) {
  if (ADirFd >= 0 && !FNoExclusiveRename.load(std::memory_order_relaxed)) {
    if (::renameat2(ADirFd, AFrom.c_str(), ADirFd, ATo.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return FsResult(false);
    // Learned once (FUSE, GlusterFS): every later rename links at once.
    FNoExclusiveRename.store(true, std::memory_order_relaxed);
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

// The superuser's edit of a file another account named; see FileSystem.h.

namespace {

// A descriptor of the walk below, closed when it goes.
class TOwnedFd {
 public:
  explicit TOwnedFd(int AFd = -1) : FFd(AFd) {}
  ~TOwnedFd() { Reset(); }
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  int Fd() const { return FFd; }
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset(int AFd = -1) {
    if (FFd >= 0) ::close(FFd);
    FFd = AFd;
  }

 private:
  int FFd;
};

const char kRootOnlyFix[] = "; make it root-owned and writable only by root";
// Links followed in one walk at most, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// "/a/b" of the walk's "/a/b/" ("/" stays).
std::string Shown(const std::string& ADir) {
  return ADir.size() > 1 ? ADir.substr(0, ADir.size() - 1) : ADir;
}

std::string OwnerText(uid_t AUid) {
  std::string text = "uid " + std::to_string(AUid);
  passwd entry {};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(AUid, &entry, buf, sizeof buf, &found) == 0 && found)
    text = std::string(found->pw_name) + " (" + text + ")";
  return text;
}

// Why someone other than root could change what the directory AFd (shown
// as AShown) holds; empty when no one can.
std::string NotRootOnly(int AFd, const std::string& AShown) {
  struct stat st;
  if (::fstat(AFd, &st) != 0) return AShown + ": cannot look at it - " + LastErrorText();
  if (st.st_uid != 0) return AShown + " is owned by " + OwnerText(st.st_uid) + kRootOnlyFix;
  // A sticky bit keeps others from renaming or deleting root's files, not
  // from putting their own names (a link, a directory) where root looks.
  if (st.st_mode & S_IWOTH) return AShown + " is writable by everyone" + kRootOnlyFix;
  if (st.st_mode & S_IWGRP) return AShown + " is writable by group" + kRootOnlyFix;
  return {};
}

// The names of APath, in order, without empty ones and ".".
void PushNames(const std::string& APath, std::deque<std::string>& ANames) {
  std::deque<std::string> names;
  for (size_t at = 0; at <= APath.size();) {
    size_t end = APath.find('/', at);
    if (end == std::string::npos) end = APath.size();
    std::string name = APath.substr(at, end - at);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    at = end + 1;
  }
  ANames.insert(ANames.begin(), names.begin(), names.end());
}

// What the walk found: the directory that holds the file, opened and
// checked, the file's name in it and the path to show.
struct TRootOnlyPlace {
  TOwnedFd Dir;
  std::string Leaf;
  std::string Shown;  // the file, as the walk reached it
};

// Opens "/" and every directory down to APath's last name, each checked
// on the descriptor that the next step goes on from, so that what was
// checked is what is used. A link on the way is read in its checked
// directory and followed from "/" or from there.
bool WalkRootOnly(const std::string& APath, TRootOnlyPlace& APlace, std::string& AWhy) {
  const std::string path = MakeAbsolutePath(APath);
  std::deque<std::string> names;
  PushNames(path, names);
  if (names.empty() || path.back() == '/' || names.back() == "..") {
    AWhy = path + " names a directory, not a file";
    return false;
  }
  std::string dir = "/";
  const auto openRoot = [&]() {
    dir.assign(1, '/');  // not = "/": a false alarm of GCC 12's -Wrestrict
    APlace.Dir.Reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    AWhy = APlace.Dir.Fd() < 0 ? dir + ": cannot open - " + LastErrorText()
                               : NotRootOnly(APlace.Dir.Fd(), dir);
    return AWhy.empty();
  };
  if (!openRoot()) return false;
  int links = 0;
  while (names.size() > 1) {
    const std::string name = names.front();
    names.pop_front();
    const std::string here = dir + name;
    struct stat st;
    if (::fstatat(APlace.Dir.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      AWhy = here + ": " + LastErrorText();
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      // Only root could have put it here: where it leads is checked in turn.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(APlace.Dir.Fd(), name.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
        AWhy = here + ": cannot read the link - " + (n < 0 ? LastErrorText() : "too long");
        return false;
      }
      target.resize(static_cast<size_t>(n));
      if (++links > kMaxLinks) {
        AWhy = here + ": more than " + std::to_string(kMaxLinks) + " links on the way";
        return false;
      }
      PushNames(target, names);
      if (target[0] == '/' && !openRoot()) return false;
      continue;
    }
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do fd = ::openat(APlace.Dir.Fd(), name.c_str(), kFlags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      AWhy = here + ": cannot open - " + LastErrorText();
      return false;
    }
    APlace.Dir.Reset(fd);
    AWhy = NotRootOnly(fd, here);
    if (!AWhy.empty()) return false;
    dir = here + "/";
  }
  APlace.Leaf = names.front();
  APlace.Shown = dir + APlace.Leaf;
  return true;
}

// The file of APlace opened for reading without following a link, and its
// kind. False with AWhy.
bool OpenRootOnlyFile(const TRootOnlyPlace& APlace, TOwnedFd& AFile, struct stat& ASt,
                      std::string& AWhy) {
  const int dir = APlace.Dir.Fd();
  const char* leaf = APlace.Leaf.c_str();
  if (::fstatat(dir, leaf, &ASt, AT_SYMLINK_NOFOLLOW) != 0) {
    AWhy = errno == ENOENT ? APlace.Shown +
                                 " does not exist, and root makes no new file where another "
                                 "account may point it; create it first"
                           : APlace.Shown + ": " + LastErrorText();
    return false;
  }
  // Looked at first, so that no device is ever opened.
  if (S_ISLNK(ASt.st_mode)) {
    AWhy = APlace.Shown + " is a symbolic link; name the file it leads to";
    return false;
  }
  if (!S_ISREG(ASt.st_mode)) {
    AWhy = APlace.Shown + " is not a regular file";
    return false;
  }
  int fd;
  do fd = ::openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  AFile.Reset(fd);
  struct stat opened;
  if (fd < 0 || ::fstat(fd, &opened) != 0) {
    AWhy = APlace.Shown + ": cannot open - " + LastErrorText();
    return false;
  }
  if (!S_ISREG(opened.st_mode) || opened.st_ino != ASt.st_ino || opened.st_dev != ASt.st_dev) {
    AWhy = APlace.Shown + " was replaced while it was opened";
    return false;
  }
  ASt = opened;
  return true;
}

}  // namespace

bool RunningAsSuperuser() { return ::geteuid() == 0; }

bool CheckRootOnlyPath(const std::string& APath, std::string& AWhy) {
  TRootOnlyPlace place;
  TOwnedFd file;
  struct stat st;
  return WalkRootOnly(APath, place, AWhy) && OpenRootOnlyFile(place, file, st, AWhy);
}

bool EditRootOnlyFile(const std::string& APath, const TFileEdit& AEdit, std::string& AError,
                      const TFileOwnership* AGive) {
  TRootOnlyPlace place;
  TOwnedFd file;
  struct stat st {};
  if (!WalkRootOnly(APath, place, AError) || !OpenRootOnlyFile(place, file, st, AError))
    return false;
  std::string old;
  // Regular: reads wait for the disk, O_NONBLOCK or not.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.Fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      AError = place.Shown + ": cannot read - " + LastErrorText();
      return false;
    }
    if (n == 0) break;
    old.append(buf, static_cast<size_t>(n));
  }
  file.Reset();
  std::string text;
  if (!AEdit(old, text, AError)) return false;

  // A name of our own: O_EXCL refuses one that is there, whoever made it.
  const int dir = place.Dir.Fd();
  std::string temp;
  TOwnedFd out;
  std::random_device seed;
  for (int i = 0; i < 16 && out.Fd() < 0; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, ".%08x%08x.new", static_cast<unsigned>(seed()),
                  static_cast<unsigned>(seed()));
    temp = "." + place.Leaf + name;
    int fd;
    // Closed to all but root until it has the old file's owner and mode.
    do fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) {
      AError = Shown(DirOf(place.Shown)) + ": cannot create a file - " + LastErrorText();
      return false;
    }
    out.Reset(fd);
  }
  if (out.Fd() < 0) {
    AError = Shown(DirOf(place.Shown)) + ": no free name for a new file";
    return false;
  }
  const auto fail = [&](const char* AStep) {
    const int err = errno;
    out.Reset();
    ::unlinkat(dir, temp.c_str(), 0);  // ours: made above by the exclusive create
    AError = place.Shown + ": cannot " + AStep + " - " + ErrorText(err);
    return false;
  };
  // fchown clears set-id bits, so the mode comes after it.
  const uid_t uid = AGive ? AGive->Uid : st.st_uid;
  const gid_t gid = AGive ? AGive->Gid : st.st_gid;
  const mode_t mode = AGive ? static_cast<mode_t>(AGive->Mode & 07777) : st.st_mode & 07777;
  if (::fchown(out.Fd(), uid, gid) != 0) return fail(AGive ? "give it its owner" : "keep its owner");
  if (::fchmod(out.Fd(), mode) != 0) return fail(AGive ? "give it its mode" : "keep its mode");
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(out.Fd(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return fail("write");
    }
    at += static_cast<size_t>(n);
  }
  if (::fsync(out.Fd()) != 0) return fail("flush");
  if (::close(out.Release()) != 0) return fail("write");
  if (::renameat(dir, temp.c_str(), dir, place.Leaf.c_str()) != 0) return fail("replace");
  if (::fsync(dir) != 0) {
    AError = Shown(DirOf(place.Shown)) + ": cannot flush - " + LastErrorText();
    return false;
  }
  return true;
}

namespace {

std::string GroupText(gid_t AGid) {
  group entry {};
  group* found = nullptr;
  char buf[8192];
  if (::getgrgid_r(AGid, &entry, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
  return "gid " + std::to_string(AGid);
}

std::string UserText(uid_t AUid) {
  passwd entry {};
  passwd* found = nullptr;
  char buf[8192];
  if (::getpwuid_r(AUid, &entry, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "uid " + std::to_string(AUid);
}

// One answer of the probing child: fixed size, written whole by one write.
struct TProbeRecord {
  uint32_t Probe;
  uint32_t BlockerLen;  // of the probe's path
  int32_t Passing;
  int32_t Error;
};
constexpr uint32_t kNoIdentity = 0xffffffffu;  // the child could not become the account

// In the child: only calls that are safe after a fork of a process with
// threads. True when the record was written.
bool SendRecord(int AFd, const TProbeRecord& ARecord) {
  ssize_t n;
  do n = ::write(AFd, &ARecord, sizeof ARecord);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof ARecord);
}

void ProbeOne(int AFd, uint32_t AIndex, const char* APath, TAccessNeed ANeed) {
  char prefix[PATH_MAX];
  const size_t len = std::strlen(APath);
  if (len >= sizeof prefix) return;
  // Each directory on the way must let the account pass.
  for (size_t at = 1; at < len; ++at) {
    if (APath[at] != '/') continue;
    std::memcpy(prefix, APath, at);
    prefix[at] = '\0';
    if (::access(prefix, X_OK) != 0) {
      SendRecord(AFd, {AIndex, static_cast<uint32_t>(at), 1, errno});
      return;
    }
  }
  int error = 0;
  switch (ANeed) {
    case TAccessNeed::Read: {
      int fd;
      do fd = ::open(APath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
      if (fd < 0) error = errno;
      else ::close(fd);
      break;
    }
    case TAccessNeed::Write:
      if (::access(APath, W_OK | X_OK) != 0) error = errno;
      break;
    case TAccessNeed::Execute:
      if (::access(APath, X_OK) != 0) error = errno;
      break;
  }
  if (error != 0) SendRecord(AFd, {AIndex, static_cast<uint32_t>(len), 0, error});
}

}  // namespace

bool OwnerAccountOf(const std::string& APath, TAccount& AAccount, std::string& AError) {
  struct stat st;
  if (::stat(APath.c_str(), &st) != 0) {
    AError = APath + ": " + LastErrorText();
    return false;
  }
  AAccount = TAccount{};
  AAccount.Uid = st.st_uid;
  passwd entry {};
  passwd* found = nullptr;
  char buf[8192];
  if (::getpwuid_r(st.st_uid, &entry, buf, sizeof buf, &found) == 0 && found) {
    AAccount.Name = found->pw_name;
    AAccount.Gid = found->pw_gid;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      ::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    AAccount.Groups.assign(groups.begin(), groups.end());
  } else {
    // No account entry: the service can only run with the ids as they are.
    AAccount.Name = "uid " + std::to_string(st.st_uid);
    AAccount.Gid = st.st_gid;
  }
  if (AAccount.Groups.empty()) AAccount.Groups.push_back(AAccount.Gid);
  AAccount.GroupName = GroupText(AAccount.Gid);
  return true;
}

std::string OwnershipText(const std::string& APath) {
  struct stat st;
  if (::stat(APath.c_str(), &st) != 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return UserText(st.st_uid) + ":" + GroupText(st.st_gid) + " mode " + mode;
}

bool ProbeAccessAs(const TAccount& AAccount, const std::vector<TAccessProbe>& AProbes,
                   std::vector<TAccessDenial>& ADenials, std::string& AError) {
  ADenials.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    AError = "cannot make a pipe - " + LastErrorText();
    return false;
  }
  // Everything the child needs is made before the fork: after it, only
  // calls that take no lock and make nothing.
  std::vector<gid_t> groups(AAccount.Groups.begin(), AAccount.Groups.end());
  std::vector<const char*> paths;
  for (const auto& p : AProbes) paths.push_back(p.Path.c_str());
  const pid_t child = ::fork();
  if (child < 0) {
    AError = "cannot start a process - " + LastErrorText();
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (child == 0) {
    ::close(fds[0]);
    // Groups first: once the uid is given up, they cannot be set.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(AAccount.Gid) != 0 ||
        ::setuid(AAccount.Uid) != 0 || (AAccount.Uid != 0 && ::setuid(0) == 0)) {
      SendRecord(fds[1], {kNoIdentity, 0, 0, errno});
      ::_exit(2);
    }
    for (size_t i = 0; i < paths.size(); ++i)
      ProbeOne(fds[1], static_cast<uint32_t>(i), paths[i], AProbes[i].Need);
    ::_exit(0);
  }
  ::close(fds[1]);
  bool identity = true;
  int identityError = 0;
  for (;;) {
    TProbeRecord r;
    ssize_t n;
    do n = ::read(fds[0], &r, sizeof r);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.Probe == kNoIdentity) {
      identity = false;
      identityError = r.Error;
      continue;
    }
    if (r.Probe >= AProbes.size() || r.BlockerLen > AProbes[r.Probe].Path.size()) continue;
    ADenials.push_back({r.Probe, AProbes[r.Probe].Path.substr(0, r.BlockerLen), r.Passing != 0,
                        r.Error});
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!identity) {
    AError = "cannot take the ids of " + AAccount.Name + " - " + ErrorText(identityError);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    AError = "the check as " + AAccount.Name + " did not finish";
    return false;
  }
  return true;
}

}  // namespace moxf
