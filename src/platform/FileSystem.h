// The one seam between the server and the operating system's file calls: an
// interface only. The real calls are TSystemFileSystem's (SystemFileSystem.h);
// tests and fuzzers derive from TFileSystemWrapper (FileSystemWrapper.h) to
// watch or fail chosen calls. Every method is safe to call from any thread;
// loops over EINTR and short writes live behind it. No result may be
// dropped unread: each carries its own error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace moxf {

// What tells one state of a file from another: the same device, inode,
// size and modification time mean the same file, unchanged.
struct TFileId {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;  // since the epoch, on the clock of FileClockNs
  bool operator==(const TFileId&) const = default;
};

struct TDirEntry {
  std::string Name;
  bool IsDir = false;
  bool IsRegular = false;  // a regular file (a link counts as what it leads to)
  int64_t Size = 0;
  // Set by Stat and OpenRegular only: what changes when the file is replaced or written.
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t ChangeNs = 0;    // the last change of data or attributes
  int64_t ModifiedNs = 0;  // the last change of data
  TFileId Id() const { return {Device, Inode, Size, ModifiedNs}; }
};

// Whether some process has a file open for writing.
enum class TWriters { None, Present, Unknown };

// A piece of memory that one vectored read fills.
struct TSlice {
  void* Data;
  size_t Len;
};

// A directory held open, so that the files in it are opened, looked at and
// deleted by name relative to it: the path is walked once, not per file.
// Path (ending with the delimiter) is what Fd was opened as; where the
// system has no such calls, or Fd is -1, the path is used instead.
struct TDirRef {
  int Fd = -1;
  std::string Path;
};

// What new files and directories allow at most: the owner and the group
// read, nobody else, whatever the umask.
constexpr int kNewFileMode = 0640;
constexpr int kNewDirMode = 0750;

// What a call of the file seam tells: nothing (it worked) or the error
// number of the call that failed, kept with the result so that another call
// in between cannot change it (as errno can).
struct [[nodiscard]] TFsStatus {
  int Error = 0;
  explicit operator bool() const { return Error == 0; }
  std::string Text() const;  // the error's text, as ErrorText gives it
  // A failure with AErr; never a success, even when AErr is 0.
  static TFsStatus Fail(int AErr);
};

// A descriptor a call of the file seam opened, or -1 (OpenRegular: also
// kNotRegular) and the error number of the call that failed. It reads as the
// descriptor where only that is wanted.
struct [[nodiscard]] TFd {
  int Fd = -1;
  int Error = 0;
  operator int() const { return Fd; }
  std::string Text() const;
  static TFd Fail(int AErr);
};

// How many bytes a read of the file seam got, or -1 and the error number of
// the call that failed.
struct [[nodiscard]] TFsCount {
  long long Count = 0;
  int Error = 0;
  operator long long() const { return Count; }
  std::string Text() const;
  static TFsCount Fail(int AErr);
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

  // Existence tests follow the file system (case-sensitive here).
  [[nodiscard]] virtual bool Exists(const std::string& APath) = 0;       // any kind of entry
  [[nodiscard]] virtual bool FileExists(const std::string& APath) = 0;   // an entry that is not a directory
  [[nodiscard]] virtual bool DirExists(const std::string& APath) = 0;
  [[nodiscard]] virtual TFsStatus Stat(const std::string& APath, TDirEntry& AEntry) = 0;

  // Descriptors; -1 on failure with the error in the result.
  // Read/write, fails if it exists. The mode is given at creation (the umask
  // may only narrow it), so the file is never more open than asked for.
  [[nodiscard]] virtual TFd CreateNew(const std::string& APath, int AMode = kNewFileMode) = 0;
  // As CreateNew, for a file that nobody else may open while it is written
  // (an upload's ".rcv"): where the system keeps others out of open files
  // (Windows) they may only rename or delete it meanwhile; elsewhere this is
  // CreateNew.
  [[nodiscard]] virtual TFd CreatePrivate(const std::string& APath, int AMode = kNewFileMode) = 0;
  [[nodiscard]] virtual TFd OpenRead(const std::string& APath) = 0;
  [[nodiscard]] virtual TFd OpenAppend(const std::string& APath) = 0;  // existing file, write at end
  // Opens a regular file for reading without ever waiting: nothing else (a
  // FIFO, a device, a socket, a directory, or a link to one) is opened.
  // Where the system keeps others out of open files (Windows), nobody may
  // open it for writing while it is open here, unless a writer had it
  // already (which Writers then tells).
  // AEntry gets the kind, size and identity of what was opened (fstat).
  // Returns the descriptor, kNotRegular when the path names something other
  // than a regular file, or -1 with the error. ASeen: the caller has just found
  // a regular file under APath (a listing, a stat), so the look before the
  // open is left out; what was opened is still checked.
  static constexpr int kNotRegular = -2;
  [[nodiscard]] virtual TFd OpenRegular(const std::string& APath, TDirEntry& AEntry, bool ASeen = false) = 0;
  // Whether any process has the open file AFd (opened for reading only) open
  // for writing, told by a read lease that is given back at once. Unknown
  // where no lease can be had: neither the file's owner nor allowed to
  // take leases, leases switched off, or a file system without them.
  // AHold: a lease that was had stays until AFd closes, so no writer gets
  // in meanwhile (its open waits for the close); only for a caller that
  // closes AFd right after its work.
  [[nodiscard]] virtual TWriters Writers(int AFd, bool AHold = false) = 0;
  // Gives back what keeps writers out of the open file AFd (a lease that
  // Writers(AFd, true) kept; on Windows the sharing mode of OpenRegular),
  // while AFd stays open: a writer no longer waits for, or is refused
  // until, AFd's close.
  virtual void EndLease(int AFd) = 0;
  // Now, on the clock that stamps the files' modification times.
  [[nodiscard]] virtual int64_t FileClockNs() = 0;
  // The open file AFd read whole from its start into AContent; false with
  // the error on failure, EFBIG when it holds more than AMax bytes.
  [[nodiscard]] virtual TFsStatus ReadWholeFd(int AFd, size_t AMax, std::string& AContent) = 0;
  [[nodiscard]] virtual TFsStatus WriteAll(int AFd, const void* AData, size_t ALen) = 0;
  // Reads up to ALen bytes, fewer only at end of file; -1 on failure.
  [[nodiscard]] virtual TFsCount Read(int AFd, void* ABuf, size_t ALen) = 0;
  // Reads at AOffset into the slices in order, up to their total length,
  // fewer only at end of file; -1 on failure. One call, no seek.
  [[nodiscard]] virtual TFsCount ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) = 0;
  [[nodiscard]] virtual TFsStatus SyncFile(int AFd) = 0;  // data and size reach the disk
  // Starts writing back what was written so far, without waiting for it, so
  // that the final flush is short. Only a hint: failures are ignored.
  virtual void StartWriteBack(int AFd, int64_t AOffset, int64_t ALen) = 0;
  // Writes the range back and waits until it is on the disk (no metadata):
  // for a thread that may block, so that a later SyncFile has little left.
  virtual void FlushRange(int AFd, int64_t AOffset, int64_t ALen) = 0;
  // A second descriptor of the same open file, or -1.
  [[nodiscard]] virtual TFd Duplicate(int AFd) = 0;
  [[nodiscard]] virtual TFsStatus Close(int AFd) = 0;

  // Renames without ever replacing: EEXIST when ATo is taken. Where the file
  // system has no such rename (EINVAL, ENOSYS, EOPNOTSUPP, as on NFS) a hard
  // link and the removal of the old name do it instead; the first such
  // failure is remembered, so later renames go that way at once.
  [[nodiscard]] virtual TFsStatus RenameNoReplace(const std::string& AFrom, const std::string& ATo) = 0;
  // The two ways behind it: the kernel's no-replace rename, and a hard link
  // (EEXIST if taken).
  [[nodiscard]] virtual TFsStatus RenameExclusive(const std::string& AFrom, const std::string& ATo) = 0;
  [[nodiscard]] virtual TFsStatus HardLink(const std::string& AFrom, const std::string& ATo) = 0;
  [[nodiscard]] virtual TFsStatus RenameReplace(const std::string& AFrom, const std::string& ATo) = 0;
  [[nodiscard]] virtual TFsStatus DeleteFile(const std::string& APath) = 0;
  [[nodiscard]] virtual TFsStatus MakeDir(const std::string& APath) = 0;
  // Whether a new file can be made in the directory ADir (ending with the
  // delimiter), found out without a name that anyone could see or take: an
  // unnamed file (O_TMPFILE) where the file system has them; elsewhere a
  // hidden file made and deleted at once. The error when it cannot.
  [[nodiscard]] virtual TFsStatus CanCreateIn(const std::string& ADir) = 0;
  [[nodiscard]] virtual TFsStatus SyncDir(const std::string& ADir) = 0;
  // Names and kinds of a directory's entries; Size is -1 where the listing
  // alone told the kind (Stat gives it).
  [[nodiscard]] virtual TFsStatus ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) = 0;
  [[nodiscard]] virtual TFsStatus ReadWholeFile(const std::string& APath, std::string& AContent) = 0;
  // Takes an exclusive advisory lock on an existing file or directory, shared
  // with other processes; returns a descriptor whose Close releases it, or -1.
  [[nodiscard]] virtual TFd LockExclusive(const std::string& APath) = 0;
  // A record lock over the whole open file AFd, shared or exclusive, taken
  // without waiting. It belongs to the open file (two descriptors opened
  // apart exclude each other, also in one process; a duplicate shares it),
  // reaches other machines where the file system carries record locks
  // (NFSv4), and goes when the last descriptor of that open file closes.
  // False with EAGAIN (or EACCES) when another holds a conflicting lock;
  // with another error when the file system takes no such locks.
  [[nodiscard]] virtual TFsStatus LockRecord(int AFd, bool AExclusive) = 0;
  // The calls relative to a directory held open (see TDirRef).
  // The directory ADir opened for them; -1 with the error where it cannot be, or
  // where the system has no such calls (the paths serve then).
  [[nodiscard]] virtual TFd OpenDir(const std::string& ADir) = 0;
  // OpenRegular of the entry AName of ADir.
  [[nodiscard]] virtual TFd OpenRegularAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry,
                            bool ASeen = false) = 0;
  // Stat of the entry AName of ADir (a link counts as what it leads to).
  [[nodiscard]] virtual TFsStatus StatAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry) = 0;
  // DeleteFile of the entry AName of ADir.
  [[nodiscard]] virtual TFsStatus DeleteAt(const TDirRef& ADir, const std::string& AName) = 0;
  // Kind, size and identity of the open file AFd.
  [[nodiscard]] virtual TFsStatus StatFd(int AFd, TDirEntry& AEntry) = 0;
  // Mode bits of an existing entry, or -1.
  [[nodiscard]] virtual int FileMode(const std::string& APath) = 0;
  [[nodiscard]] virtual TFsStatus SetFileMode(int AFd, int AMode) = 0;
  // Gives the open file AFd the owner and group of the entry APath; false
  // with the error (EPERM for anyone but the superuser, mostly).
  [[nodiscard]] virtual TFsStatus CopyOwner(const std::string& APath, int AFd) = 0;

  // Held directories: a directory kept open serves its flushes without an
  // open and a close each time, and a rename relative to it lands in the
  // directory that is then flushed, even once its path leads elsewhere.
  // Only the default file system holds directories; one derived to watch or
  // fail calls by path (tests, fuzzers) holds none unless it asks, and then
  // each call below works by ADir + name.
  // ADir (ending with the delimiter) opened to be held; -1 with the error
  // (ENOTSUP for a file system that holds none).
  [[nodiscard]] virtual TFd OpenHeldDir(const std::string& ADir) = 0;
  // Flushes the directory held by ADirFd, named ADir; with -1, SyncDir(ADir).
  [[nodiscard]] virtual TFsStatus SyncHeldDir(int ADirFd, const std::string& ADir) = 0;
  // RenameNoReplace of the entry AFrom to ATo, both in the directory held by
  // ADirFd and named ADir; with -1, by their paths.
  [[nodiscard]] virtual TFsStatus RenameNoReplaceIn(int ADirFd, const std::string& ADir, const std::string& AFrom,
                                 const std::string& ATo) = 0;
};

TFileSystem& DefaultFileSystem();

// Where a directory's files lie: on this machine's own disks, or on storage
// that other machines reach too (a network or cluster file system), where
// a writer on another machine is seen by no lease of this one.
struct TStorageKind {
  bool Shared = false;
  std::string Type;  // "ext4", "nfs", "fuse", ... as the system tells it
};
// The kind of storage ADir (or, while it does not exist, the nearest
// directory above it) lies on; false with errno when none can be looked at.
bool StorageKindOf(const std::string& ADir, TStorageKind& AKind);
// The kind a file system's magic number (statfs f_type) stands for; a
// number not known here counts as local.
TStorageKind StorageKindOfType(uint64_t AType);

// An open descriptor of a TFileSystem, closed when the handle goes.
class TFileHandle {
 public:
  TFileHandle() = default;
  TFileHandle(TFileSystem& AFs, int AFd) : FFs(&AFs), FFd(AFd) {}
  // A failure closing is not told here: whoever must know closes first.
  ~TFileHandle() { (void)Close(); }
  TFileHandle(TFileHandle&& AOther) noexcept : FFs(AOther.FFs), FFd(AOther.FFd) { AOther.FFd = -1; }
  TFileHandle& operator=(TFileHandle&& AOther) noexcept {
    if (this != &AOther) {
      (void)Close();
      FFs = AOther.FFs;
      FFd = AOther.FFd;
      AOther.FFd = -1;
    }
    return *this;
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Fd() const { return FFd; }
  bool IsOpen() const { return FFd >= 0; }
  // The failure closing reported, if any; the handle is closed either way.
  TFsStatus Close() {
    if (FFd < 0) return {};
    int fd = FFd;
    FFd = -1;
    return FFs->Close(fd);
  }

 private:
  TFileSystem* FFs = nullptr;
  int FFd = -1;
};

// The text of the last failure of this thread (strerror of errno), for the
// system calls outside the file seam.
std::string LastErrorText();
// The text of the error number AErr, as LastErrorText gives it.
std::string ErrorText(int AErr);

// APath made absolute against the current directory; unchanged when the
// current directory cannot be read.
std::string MakeAbsolutePath(const std::string& APath);

// Durable steps, written once and used by every caller:
// the directory part of a path ("/a/b/" for "/a/b/c"), "" when none.
std::string DirOf(const std::string& APath);
// Replaces a small file crash-safely: new file, write, flush, same mode as the
// old one, rename over it, flush the directory; the first failure, if any.
// The new file is APath + ".new", or ATemp (in APath's directory) where given;
// a leftover under that name is removed first. AKeepOwner: the new file also
// gets the old one's owner and group where the caller may give them.
TFsStatus ReplaceFileDurably(TFileSystem& AFs, const std::string& APath, const std::string& AContent,
                        const std::string& ATemp = {}, bool AKeepOwner = false);

// The superuser writing a file at a path another account chose (a setting
// in a file that account may rewrite): the path counts only where root
// alone can change what it leads to, and no name on the way is one that
// someone else could have put there.
// Whether this process runs as the superuser; never on Windows.
bool RunningAsSuperuser();
// Whether root alone can change what APath names: every directory from "/"
// down to it owned by root and writable by no one else (a world-writable
// one counts as open even with its sticky bit, like /tmp), a link on the
// way followed only through such directories and the ones it leads to
// checked in turn; and the file a regular file, no link. A missing file is
// refused too: a new name in a directory of root's (/etc/sudoers.d,
// /etc/nologin) may mean something to the system, whatever it holds.
// False with AWhy, one line that says what to fix ("/srv/x is writable by
// group; make it root-owned and writable only by root").
bool CheckRootOnlyPath(const std::string& APath, std::string& AWhy);
// What an edit makes of a file's text; false with AError leaves the file
// as it is.
using TFileEdit =
    std::function<bool(const std::string& AOld, std::string& ANew, std::string& AError)>;
// The owner, group and mode a file is given.
struct TFileOwnership {
  uint32_t Uid = 0, Gid = 0;
  unsigned Mode = 0640;
};
// Edits APath where CheckRootOnlyPath allows it, on what that walk opened:
// the file read through a descriptor that followed no link, the new text
// written under a fresh random name in the same directory (an exclusive
// create that follows no link), flushed, given the old file's owner, group
// and mode (or AGive's), renamed over the file, the directory flushed.
// Nothing else is made, deleted or replaced. False with AError.
bool EditRootOnlyFile(const std::string& APath, const TFileEdit& AEdit, std::string& AError,
                      const TFileOwnership* AGive = nullptr);

// The account that owns APath: its uid, its primary group (the path's own
// group where the uid has no account entry) and their names ("uid 65534"
// where there are none). False with AError when the path cannot be looked at.
struct TAccount {
  uint32_t Uid = 0, Gid = 0;
  std::string Name, GroupName;
  std::vector<uint32_t> Groups;  // every group it is a member of, its primary one too
};
bool OwnerAccountOf(const std::string& APath, TAccount& AAccount, std::string& AError);
// "root:adm mode 0640", how APath is owned and what its mode is; "" when it
// cannot be looked at.
std::string OwnershipText(const std::string& APath);

// What an account must be able to do with a path.
enum class TAccessNeed {
  Read,     // open the file for reading
  Write,    // make and delete files in the directory
  Execute,  // run the program file
};
struct TAccessProbe {
  std::string Path;  // absolute
  TAccessNeed Need;
};
// A probe the account failed: Blocker is the path itself, or the directory
// on its way that the account cannot pass through.
struct TAccessDenial {
  size_t Probe = 0;  // its index
  std::string Blocker;
  bool Passing = false;  // Blocker is a directory on the way, not the path
  int Error = 0;
};
// Tries AProbes as AAccount for real: in a child process that takes its
// groups, its group and its uid (so every rule of the system counts, access
// lists too) and reports back. Root only. False with AError when the child
// could not be run or become the account.
bool ProbeAccessAs(const TAccount& AAccount, const std::vector<TAccessProbe>& AProbes,
                   std::vector<TAccessDenial>& ADenials, std::string& AError);

// Files that other connections and other instances on shared storage may
// want at the same moment, kept apart by record locks (see LockRecord):
// Creates APath as a new file and holds an exclusive lock on it while it is
// open. -1 with the error: EEXIST when the name is taken, EAGAIN when another
// took the name from under us meanwhile (try again).
TFd CreateLocked(TFileSystem& AFs, const std::string& APath, int AMode = kNewFileMode);
// Deletes APath unless some process holds a lock on it (a file still being
// written under that name). EBUSY when held, or the failure met.
TFsStatus DeleteUnlessLocked(TFileSystem& AFs, const std::string& APath);
// Opens APath (created when missing) with an exclusive lock; -1 with EAGAIN
// when another holds it, or another error.
TFd OpenLocked(TFileSystem& AFs, const std::string& APath);

}  // namespace moxf
