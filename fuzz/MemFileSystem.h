// An in-memory TFileSystem for the fuzz targets: a tree of directories and
// files that never reaches the disk, confined to the program's directories.
// Creating, writing, deleting, renaming, flushing or locking anything outside
// the writable directories stops the run (a trap, after a line on stderr),
// and so does any use of a descriptor it never handed out or already closed.
// A read outside the readable directories traps too, or, where the server
// may look outside on purpose (the paths of "command.upd"), finds nothing.
// Paths are walked as the kernel walks them: cut at a NUL, "." and ".."
// resolved level by level, every level but the last an existing directory.
// Every virtual method of TFileSystem must be overridden here: one that is
// not reaches the disk, where nothing lies under /fuzz and no descriptor of
// this file system is open, so the targets would quietly test less.
// Single-threaded: the fuzz targets run the session's disk work inline.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"  // the composed calls, never the wrapper

namespace moxf::fuzz {

class TMemFileSystem : public TFileSystem {
 public:
  struct TNode {
    bool IsDir = false;
    std::string Data;
    int Mode = 0644;
    uint64_t Inode = 0;
    int64_t ChangeNs = 0;
    bool Synced = true;       // no write since the last SyncFile
    bool EntrySynced = true;  // its directory was flushed since it got this name
    bool ReadWhole = false;   // some descriptor read it from 0 to its end since the last write
    uint64_t Version = 0;     // bumped by every write
  };

  // ADirs are directory paths ending with '/': AWritable where the server
  // may change anything, AReadable (the writable ones are readable too)
  // where it may only look. AOutsideReadsTrap: a read anywhere else traps
  // (true) or finds nothing (false).
  TMemFileSystem(std::vector<std::string> AWritable, std::vector<std::string> AReadable,
                 bool AOutsideReadsTrap);
  ~TMemFileSystem() override;

  // Building the tree, unconfined; missing parent directories are made.
  void AddDir(const std::string& APath);
  void AddFile(const std::string& APath, const std::string& AData, int AMode = 0644);
  // A regular file under this directory may be deleted only when it was read
  // whole since its last change (the delivery's rule); "command.upd" in any
  // letter case is exempt.
  void GuardDeletesUnder(const std::string& ADir) { FDeliveredOnly = Walk(ADir).Key; }

  // Looking at the tree, unconfined: the node at a clean absolute path (no
  // trailing '/', no "." or ".."), or null; every path in the tree.
  const TNode* Find(const std::string& APath) const;
  std::vector<std::string> Paths() const;
  size_t OpenDescriptors() const { return FOpen.size(); }

  bool Exists(const std::string& APath) override;
  bool FileExists(const std::string& APath) override;
  bool DirExists(const std::string& APath) override;
  TFsStatus Stat(const std::string& APath, TDirEntry& AEntry) override;
  TFd CreateNew(const std::string& APath, int AMode) override;
  // Nobody else opens a file here: a private one is any new one.
  TFd CreatePrivate(const std::string& APath, int AMode) override {
    return CreateNew(APath, AMode);
  }
  TFd OpenRegular(const std::string& APath, TDirEntry& AEntry, bool ASeen = false) override;
  TWriters Writers(int AFd, bool AHold = false) override;
  void EndLease(int) override {}
  // No directory descriptors: the calls relative to one take the paths.
  TFd OpenDir(const std::string& ADir) override;
  TFd OpenRegularAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry,
                    bool ASeen = false) override {
    return OpenRegular(ADir.Path + AName, AEntry, ASeen);
  }
  TFsStatus ReadWholeFile(const std::string& APath, std::string& AContent) override {
    return ReadWholeFileBy(*this, APath, AContent);
  }
  TFsStatus StatAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry) override {
    return Stat(ADir.Path + AName, AEntry);
  }
  TFsStatus DeleteAt(const TDirRef& ADir, const std::string& AName) override {
    return DeleteFile(ADir.Path + AName);
  }
  // One owner for everything here.
  TFsStatus CopyOwner(const std::string&, int) override { return {}; }
  TFd OpenHeldDir(const std::string&) override { return TFd::Fail(ENOTSUP); }
  TFsStatus SyncHeldDir(int, const std::string& ADir) override { return SyncDir(ADir); }
  TFsStatus RenameNoReplaceIn(int, const std::string& ADir, const std::string& AFrom,
                              const std::string& ATo) override {
    return RenameNoReplace(ADir + AFrom, ADir + ATo);
  }
  int64_t FileClockNs() override;
  TFsStatus ReadWholeFd(int AFd, size_t AMax, std::string& AContent) override;
  TFd OpenRead(const std::string& APath) override;
  TFd OpenAppend(const std::string& APath) override;
  TFsStatus WriteAll(int AFd, const void* AData, size_t ALen) override;
  TFsCount Read(int AFd, void* ABuf, size_t ALen) override;
  TFsCount ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) override;
  TFsStatus SyncFile(int AFd) override;
  void StartWriteBack(int AFd, int64_t AOffset, int64_t ALen) override;
  void FlushRange(int AFd, int64_t AOffset, int64_t ALen) override;
  TFd Duplicate(int AFd) override;
  TFsStatus Close(int AFd) override;
  TFsStatus RenameNoReplace(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus RenameReplace(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus RenameExclusive(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus HardLink(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus DeleteFile(const std::string& APath) override;
  TFsStatus MakeDir(const std::string& APath) override;
  TFsStatus CanCreateIn(const std::string& ADir) override;  // any directory that exists
  TFsStatus SyncDir(const std::string& ADir) override;
  TFsStatus ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) override;
  TFd LockExclusive(const std::string& APath) override;
  TFsStatus LockRecord(int AFd, bool AExclusive) override;  // always granted: one thread
  TFsStatus StatFd(int AFd, TDirEntry& AEntry) override;
  int FileMode(const std::string& APath) override;
  TFsStatus SetFileMode(int AFd, int AMode) override;

 private:
  using PNode = std::shared_ptr<TNode>;
  // One open file description; descriptors made by Duplicate share it.
  struct TOpen {
    PNode Node;
    int64_t Pos = 0;
    bool CanRead = false, CanWrite = false, Append = false;
    int64_t Covered = 0;          // read contiguously from offset 0 up to here...
    uint64_t CoveredVersion = 0;  // ...of this version of the data
  };
  using POpen = std::shared_ptr<TOpen>;
  // A path as the kernel walks it. Key: the clean absolute path the walk
  // names (textually, even where the walk fails); Err: the errno of a level
  // before the last that is missing or not a directory, 0 when none.
  struct TWalk {
    std::string Key;
    bool Relative = false;  // resolved against the process's own directory: outside
    bool DirOnly = false;   // ends with '/', "." or "..": names a directory
    int Refused = 0;        // the kernel refuses the text itself (empty, too long): touches nothing
    int Err = 0;
  };

  TWalk Walk(const std::string& APath) const;
  static bool Under(const TWalk& AWalk, const std::vector<std::string>& ADirs);
  // Confinement: a change outside the writable directories traps; a read
  // outside the readable ones traps or (false, errno ENOENT) finds nothing.
  void CheckWrite(const char* AWhat, const TWalk& AWalk) const;
  bool CheckRead(const char* AWhat, const TWalk& AWalk) const;
  // The node a walk reaches, or null with errno set.
  PNode Lookup(const TWalk& AWalk) const;
  // The parent directory of a walk's key, or null with errno set.
  PNode Parent(const TWalk& AWalk) const;
  POpen OpenOf(const char* AWhat, int AFd) const;
  // What Stat and OpenRegular tell of a node.
  void Describe(const TWalk& AWalk, const TNode& ANode, TDirEntry& AEntry) const;
  int AddOpen(POpen AOpen);
  void Touch(TNode& ANode);  // its data or attributes changed
  void Wrote(TNode& ANode);  // its data changed
  // Which parts of a file a read returned, for ReadWhole.
  void Covered(TOpen& AOpen, int64_t AOffset, int64_t AGot, int64_t AAsked);
  void Place(const std::string& AKey, PNode ANode);
  [[noreturn]] static void Fail(const char* AWhat, const std::string& ADetail);

  std::vector<std::string> FWritable;
  std::vector<std::string> FReadable;
  bool FOutsideReadsTrap;
  std::string FDeliveredOnly;           // a clean path, empty for none
  std::map<std::string, PNode> FNodes;  // clean absolute path -> node; "/" is the root
  std::map<int, POpen> FOpen;
  int FNextFd;
  uint64_t FNextInode = 100;
  int64_t FClock = 1'000'000'000;  // the "ns" of the last change
};

}  // namespace moxf::fuzz
