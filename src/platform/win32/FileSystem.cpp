// Windows file calls behind TFileSystem; see FileSystem.h. Descriptors are
// C runtime descriptors over the system's handles (_open_osfhandle), so the
// interface keeps its int. Every file may be renamed or deleted while it is
// open, as elsewhere (delete sharing). Files are opened with all three
// sharing modes, except two: a file opened to be sent (OpenRegular) lets
// nobody open it for writing, and an upload's ".rcv" (CreatePrivate) lets
// nobody open it at all but to rename or delete it. Modes do not exist
// here: new files take the directory's rights.
#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"
#include "platform/SystemFileSystem.h"
#include "platform/FsErrno.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/PathRules.h"
#include "platform/win32/WinText.h"

namespace moxf {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareNoWriter = FILE_SHARE_READ | FILE_SHARE_DELETE;
// FILETIME counts 100 ns since 1601-01-01; this many of them lie before 1970.
constexpr int64_t kEpochTicks = 116444736000000000LL;

int64_t FileTimeNs(const FILETIME& ATime) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ATime.dwHighDateTime) << 32) | ATime.dwLowDateTime);
  return (ticks - kEpochTicks) * 100;
}

int64_t TicksNs(LARGE_INTEGER ATicks) { return (ATicks.QuadPart - kEpochTicks) * 100; }

HANDLE HandleOf(int AFd) {
  if (AFd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(AFd));
}

// A descriptor for the handle, which it then owns; -1 with errno on failure.
int FdOf(HANDLE AHandle, int AFlags) {
  if (AHandle == INVALID_HANDLE_VALUE) {
    Failed();
    return -1;
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(AHandle), AFlags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(AHandle);
    errno = EMFILE;
  }
  return fd;
}

HANDLE OpenPath(const std::string& APath, DWORD AAccess, DWORD ADisposition, DWORD AFlags = 0,
                DWORD AShare = kShareAll) {
  if (APath.empty()) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(Widen(APath).c_str(), AAccess, AShare, nullptr, ADisposition,
                       FILE_ATTRIBUTE_NORMAL | AFlags, nullptr);
}

// Opens APath for reading so that no writer gets in while it is open. A
// writer that has it open already keeps that open from succeeding: then it
// is opened with full sharing, so that the caller still gets the file and
// Writers tells it of the writer; should the writer have gone meanwhile, the
// handle is exchanged for one that keeps writers out.
HANDLE OpenForSending(const std::string& APath) {
  HANDLE h = OpenPath(APath, GENERIC_READ, OPEN_EXISTING, 0, kShareNoWriter);
  if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION) return h;
  h = OpenPath(APath, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return h;
  HANDLE closed = ::ReOpenFile(h, GENERIC_READ, kShareNoWriter, 0);
  if (closed == INVALID_HANDLE_VALUE) return h;
  ::CloseHandle(h);
  return closed;
}

DWORD Attributes(const std::string& APath) {
  if (APath.empty()) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(Widen(APath).c_str());
}

bool FillFromHandle(HANDLE AHandle, TDirEntry& AEntry) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(AHandle, &info)) return Failed();
  AEntry.IsDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  AEntry.IsRegular = !AEntry.IsDir && ::GetFileType(AHandle) == FILE_TYPE_DISK;
  AEntry.Size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                     info.nFileSizeLow);
  AEntry.Device = info.dwVolumeSerialNumber;
  AEntry.Inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  AEntry.ModifiedNs = FileTimeNs(info.ftLastWriteTime);
  AEntry.ChangeNs = AEntry.ModifiedNs;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(AHandle, FileBasicInfo, &basic, sizeof basic) &&
      basic.ChangeTime.QuadPart != 0)
    AEntry.ChangeNs = TicksNs(basic.ChangeTime);
  return true;
}

// One read at an offset; the bytes read, or -1 with errno.
long long ReadAtOnce(HANDLE AHandle, int64_t AOffset, void* ABuf, size_t ALen) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(AOffset));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(AOffset) >> 32);
  DWORD got = 0;
  const DWORD want = ALen > 0x40000000u ? 0x40000000u : static_cast<DWORD>(ALen);
  if (!::ReadFile(AHandle, ABuf, want, &got, &ov)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    Failed();
    return -1;
  }
  return got;
}

bool HasExtension(const std::string& APath, const char* AExt) {
  const size_t n = std::strlen(AExt);
  if (APath.size() < n) return false;
  return ::_stricmp(APath.c_str() + APath.size() - n, AExt) == 0;
}

}  // namespace

bool TSystemFileSystem::Exists(const std::string& APath) {
  return Attributes(APath) != INVALID_FILE_ATTRIBUTES;
}

bool TSystemFileSystem::FileExists(const std::string& APath) {
  DWORD a = Attributes(APath);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool TSystemFileSystem::DirExists(const std::string& APath) {
  DWORD a = Attributes(APath);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TFsStatus TSystemFileSystem::Stat(const std::string& APath, TDirEntry& AEntry) {
  // No access asked for: attributes only, which even a file locked by
  // another program gives.
  HANDLE h = OpenPath(APath, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return FsResult(Failed());
  bool ok = FillFromHandle(h, AEntry);
  ::CloseHandle(h);
  return FsResult(ok);
}

TFsCount TSystemFileSystem::ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) {
  HANDLE h = HandleOf(AFd);
  long long total = 0;
  for (int i = 0; i < ACount; ++i) {
    char* p = static_cast<char*>(ASlices[i].Data);
    size_t left = ASlices[i].Len;
    while (left > 0) {
      long long n = ReadAtOnce(h, AOffset + total, p, left);
      if (n < 0) return CountResult(total > 0 ? total : -1);
      if (n == 0) return CountResult(total);
      total += n;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  return CountResult(total);
}

// No ranged write-back here: the final FlushFileBuffers does all of it.
void TSystemFileSystem::StartWriteBack(int, int64_t, int64_t) {}

void TSystemFileSystem::FlushRange(int, int64_t, int64_t) {}

TFd TSystemFileSystem::Duplicate(int AFd) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, HandleOf(AFd), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    Failed();
    return FdResult(-1);
  }
  return FdResult(FdOf(copy, 0));
}

TFd TSystemFileSystem::CreateNew(const std::string& APath, int) {
  return FdResult(FdOf(OpenPath(APath, GENERIC_READ | GENERIC_WRITE, CREATE_NEW), _O_RDWR));
}

TFsStatus TSystemFileSystem::CanCreateIn(const std::string& ADir) {
  // No unnamed files here: a hidden, temporary name that the system deletes
  // with its handle, whatever happens meanwhile, and nobody else may open.
  char name[40];
  std::snprintf(name, sizeof name, ".moxfserv-check-%08x",
                static_cast<unsigned>(std::random_device{}()));
  HANDLE h = ::CreateFileW(Widen(ADir + name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                           nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return FsResult(Failed());
  ::CloseHandle(h);
  return FsResult(true);
}

TFd TSystemFileSystem::CreatePrivate(const std::string& APath, int) {
  return FdResult(FdOf(OpenPath(APath, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0, FILE_SHARE_DELETE), _O_RDWR));
}

TFd TSystemFileSystem::OpenRead(const std::string& APath) {
  DWORD a = Attributes(APath);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    return FdResult(-1);
  }
  return FdResult(FdOf(OpenPath(APath, GENERIC_READ, OPEN_EXISTING), _O_RDONLY));
}

TFd TSystemFileSystem::OpenRegular(const std::string& APath, TDirEntry& AEntry, bool) {
  if (APath.empty()) {
    errno = ENOENT;
    return FdResult(-1);
  }
  DWORD a = Attributes(APath);
  if (a == INVALID_FILE_ATTRIBUTES) {
    Failed();
    return FdResult(-1);
  }
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    AEntry = TDirEntry{};
    AEntry.IsDir = true;
    return FdResult(kNotRegular);
  }
  HANDLE h = OpenForSending(APath);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    errno = EBUSY;  // held by another who lets nobody read it: still being written
    return FdResult(-1);
  }
  int fd = FdOf(h, _O_RDONLY);
  if (fd < 0) return FdResult(-1);
  if (!FillFromHandle(HandleOf(fd), AEntry)) {
    int err = errno;
    ::_close(fd);
    errno = err;
    return FdResult(-1);
  }
  if (!AEntry.IsRegular) {
    ::_close(fd);
    return FdResult(kNotRegular);
  }
  return FdResult(fd);
}

TWriters TSystemFileSystem::Writers(int AFd, bool) {
  // A second handle that lets others only read cannot be had while any
  // handle of the file has write access.
  HANDLE h = ::ReOpenFile(HandleOf(AFd), GENERIC_READ, FILE_SHARE_READ, 0);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return TWriters::None;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION ? TWriters::Present : TWriters::Unknown;
}

// A file opened to be sent keeps writers out by its sharing mode: a second
// handle that lets them in takes its descriptor's place.
void TSystemFileSystem::EndLease(int AFd) {
  const int fd = FdOf(::ReOpenFile(HandleOf(AFd), GENERIC_READ, kShareAll, 0), _O_RDONLY);
  if (fd < 0) return;
  ::_dup2(fd, AFd);
  ::_close(fd);
}

int64_t TSystemFileSystem::FileClockNs() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return FileTimeNs(now);
}

TFd TSystemFileSystem::OpenAppend(const std::string& APath) {
  // Append access alone: every write goes to the end, whoever else writes.
  return FdResult(FdOf(OpenPath(APath, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_EXISTING),
              _O_WRONLY | _O_APPEND));
}

TFsStatus TSystemFileSystem::WriteAll(int AFd, const void* AData, size_t ALen) {
  HANDLE h = HandleOf(AFd);
  const char* p = static_cast<const char*>(AData);
  while (ALen > 0) {
    DWORD done = 0;
    const DWORD want = ALen > 0x40000000u ? 0x40000000u : static_cast<DWORD>(ALen);
    if (!::WriteFile(h, p, want, &done, nullptr)) return FsResult(Failed());
    if (done == 0) {
      errno = ENOSPC;
      return FsResult(false);
    }
    p += done;
    ALen -= done;
  }
  return FsResult(true);
}

TFsCount TSystemFileSystem::Read(int AFd, void* ABuf, size_t ALen) {
  HANDLE h = HandleOf(AFd);
  char* p = static_cast<char*>(ABuf);
  size_t got = 0;
  while (got < ALen) {
    DWORD n = 0;
    const size_t left = ALen - got;
    const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    if (!::ReadFile(h, p + got, want, &n, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) break;
      Failed();
      return CountResult(-1);
    }
    if (n == 0) break;
    got += n;
  }
  return CountResult(static_cast<long long>(got));
}

TFsStatus TSystemFileSystem::SyncFile(int AFd) {
  return FsResult(::FlushFileBuffers(HandleOf(AFd)) ? true : Failed());
}

TFsStatus TSystemFileSystem::Close(int AFd) {
  if (::_close(AFd) == 0) return FsResult(true);
  errno = EBADF;
  return FsResult(false);
}

// Every Windows file system moves without replacing: no link is ever needed.
TFsStatus TSystemFileSystem::RenameNoReplace(const std::string& AFrom, const std::string& ATo) {
  return FsResult(RenameExclusive(AFrom, ATo));
}

TFsStatus TSystemFileSystem::RenameExclusive(const std::string& AFrom, const std::string& ATo) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
  if (::MoveFileExW(Widen(AFrom).c_str(), Widen(ATo).c_str(), MOVEFILE_WRITE_THROUGH)) return FsResult(true);
  return FsResult(Failed());
}

TFsStatus TSystemFileSystem::HardLink(const std::string& AFrom, const std::string& ATo) {
  return FsResult(::CreateHardLinkW(Widen(ATo).c_str(), Widen(AFrom).c_str(), nullptr) ? true : Failed());
}

TFsStatus TSystemFileSystem::LockRecord(int AFd, bool AExclusive) {
  // The whole file, however long it grows; a lock held elsewhere says EAGAIN.
  OVERLAPPED ov{};
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (AExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(HandleOf(AFd), flags, 0, MAXDWORD, MAXDWORD, &ov)) return FsResult(true);
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
    errno = EAGAIN;
    return FsResult(false);
  }
  errno = ErrnoOf(err);
  return FsResult(false);
}

// No calls relative to a directory here: the paths serve.
TFd TSystemFileSystem::OpenDir(const std::string&) {
  errno = ENOSYS;
  return FdResult(-1);
}

TFd TSystemFileSystem::OpenRegularAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry,
                               bool ASeen) {
  return FdResult(OpenRegular(ADir.Path + AName, AEntry, ASeen));
}

TFsStatus TSystemFileSystem::StatAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry) {
  return FsResult(Stat(ADir.Path + AName, AEntry));
}

TFsStatus TSystemFileSystem::DeleteAt(const TDirRef& ADir, const std::string& AName) {
  return FsResult(DeleteFile(ADir.Path + AName));
}

TFsStatus TSystemFileSystem::StatFd(int AFd, TDirEntry& AEntry) {
  return FsResult(FillFromHandle(HandleOf(AFd), AEntry));
}

TFsStatus TSystemFileSystem::RenameReplace(const std::string& AFrom, const std::string& ATo) {
  if (::MoveFileExW(Widen(AFrom).c_str(), Widen(ATo).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return FsResult(true);
  return FsResult(Failed());
}

TFsStatus TSystemFileSystem::DeleteFile(const std::string& APath) {
  return FsResult(::DeleteFileW(Widen(APath).c_str()) ? true : Failed());
}

TFsStatus TSystemFileSystem::MakeDir(const std::string& APath) {
  if (APath.empty()) {
    errno = ENOENT;
    return FsResult(false);
  }
  return FsResult(::CreateDirectoryW(Widen(APath).c_str(), nullptr) ? true : Failed());
}

// A directory cannot be flushed here; the renames into it were written
// through (MOVEFILE_WRITE_THROUGH) already.
TFsStatus TSystemFileSystem::SyncDir(const std::string& ADir) {
  if (DirExists(ADir.empty() ? "." : ADir)) return FsResult(true);
  errno = ENOENT;
  return FsResult(false);
}

TFsStatus TSystemFileSystem::ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) {
  AEntries.clear();
  std::string pattern = ADir;
  if (!pattern.empty() && !IsPathDelim(pattern.back())) pattern += kPathDelim;
  pattern += "*";
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(Widen(pattern).c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND && DirExists(ADir)) return FsResult(true);  // empty
    return FsResult(Failed());
  }
  do {
    TDirEntry entry;
    entry.Name = Narrow(data.cFileName);
    entry.IsDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.IsRegular = !entry.IsDir && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
    entry.Size = -1;  // as the listing alone tells it elsewhere: Stat gives it
    AEntries.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) {
    errno = ErrnoOf(err);
    return FsResult(false);
  }
  return FsResult(true);
}

TFd TSystemFileSystem::LockExclusive(const std::string& APath) {
  // A directory cannot be locked here: its lock is that of the file
  // "FServer.lck" inside it, made on first use and left in place.
  std::string path = APath;
  if (DirExists(APath)) {
    if (!path.empty() && !IsPathDelim(path.back())) path += kPathDelim;
    path += "FServer.lck";
  }
  HANDLE h = OpenPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  int fd = FdOf(h, _O_RDWR);
  if (fd < 0) return FdResult(-1);
  OVERLAPPED ov{};
  if (!::LockFileEx(HandleOf(fd), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
    int err = ErrnoOf(::GetLastError());
    ::_close(fd);
    errno = err;
    return FdResult(-1);
  }
  return FdResult(fd);  // closing the handle releases the lock
}

int TSystemFileSystem::FileMode(const std::string& APath) {
  DWORD a = Attributes(APath);
  if (a == INVALID_FILE_ATTRIBUTES) {
    Failed();
    return -1;
  }
  // What the attributes tell in the terms of mode bits: read-only or not,
  // and programs by their extension.
  int mode = (a & FILE_ATTRIBUTE_DIRECTORY) ? 0755 : (a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
  for (const char* ext : {".exe", ".com", ".bat", ".cmd"})
    if (HasExtension(APath, ext)) mode |= 0111;
  return mode;
}

// Rights come from the directory here; a mode changes nothing.
TFsStatus TSystemFileSystem::SetFileMode(int, int) { return FsResult(true); }

// A new file in the same directory takes its access rights from there.
TFsStatus TSystemFileSystem::CopyOwner(const std::string&, int) { return FsResult(true); }

TFileSystem& DefaultFileSystem() {
  static TSystemFileSystem fs;
  return fs;
}

// Held directories: none here (a directory handle cannot be flushed, nor
// renamed relative to); every call goes by its paths.

TFd TSystemFileSystem::OpenHeldDir(const std::string&) {
  errno = ENOTSUP;
  return FdResult(-1);
}

TFsStatus TSystemFileSystem::SyncHeldDir(int, const std::string& ADir) { return FsResult(SyncDir(ADir)); }

TFsStatus TSystemFileSystem::RenameNoReplaceIn(int, const std::string& ADir, const std::string& AFrom,
                                    const std::string& ATo) {
  return FsResult(RenameNoReplace(ADir + AFrom, ADir + ATo));
}

std::string LastErrorText() { return std::strerror(errno); }

std::string ErrorText(int AErr) { return std::strerror(AErr); }

std::string MakeAbsolutePath(const std::string& APath) {
  if (IsAbsolutePath(APath)) return APath;
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return APath;
  std::wstring cwd(n, L'\0');
  n = ::GetCurrentDirectoryW(n, cwd.data());
  if (n == 0 || n >= cwd.size()) return APath;
  cwd.resize(n);
  std::string dir = Narrow(cwd);
  if (dir.empty() || !IsPathDelim(dir.back())) dir += kPathDelim;
  return dir + APath;
}

std::string DirOf(const std::string& APath) {
  size_t p = LastPathDelim(APath);
  return p == std::string::npos ? std::string() : APath.substr(0, p + 1);
}

bool StorageKindOf(const std::string& ADir, TStorageKind& AKind) {
  // A UNC path, or a drive letter mapped to a network share, lies on
  // another machine; the volume's root tells which (also for a directory
  // the start has yet to make).
  wchar_t root[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(Widen(ADir).c_str(), root, MAX_PATH)) return Failed();
  const bool unc = root[0] == L'\\' && root[1] == L'\\';
  if (unc || ::GetDriveTypeW(root) == DRIVE_REMOTE) {
    AKind = {true, unc ? "network share" : "network drive"};
    return true;
  }
  wchar_t name[MAX_PATH + 1] = {};
  AKind = {false, ::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH)
                      ? Narrow(name)
                      : std::string("local disk")};
  return true;
}

// Windows has no superuser whose writes another account's path could
// mislead in this way: the program never takes that path.
bool RunningAsSuperuser() { return false; }

bool CheckRootOnlyPath(const std::string& APath, std::string& AWhy) {
  AWhy = APath + ": a check for the superuser, who does not exist on Windows";
  return false;
}

bool EditRootOnlyFile(const std::string& APath, const TFileEdit&, std::string& AError,
                      const TFileOwnership*) {
  AError = APath + ": an edit for the superuser, who does not exist on Windows";
  return false;
}

bool OwnerAccountOf(const std::string& APath, TAccount&, std::string& AError) {
  AError = APath + ": no owning account is looked up on Windows";
  return false;
}

std::string OwnershipText(const std::string&) { return {}; }

bool ProbeAccessAs(const TAccount&, const std::vector<TAccessProbe>&,
                   std::vector<TAccessDenial>& ADenials, std::string& AError) {
  ADenials.clear();
  AError = "a check as another account is made by root, who does not exist on Windows";
  return false;
}

}  // namespace moxf
