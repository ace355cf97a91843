// A file system that forwards every call to another (the real one by
// default): what tests and fuzzers derive from to watch, slow or fail chosen
// calls, overriding only those. The calls made of others are made here of
// this wrapper's own, so a fake that fails a primitive fails them too.
#pragma once

#include <atomic>

#include "platform/FileSystem.h"

namespace moxf {

// The no-replace rename of AFs made of its RenameExclusive, or where that is
// unsupported (EINVAL, ENOSYS, EOPNOTSUPP; remembered in AUnsupported) of
// HardLink and DeleteFile.
TFsStatus RenameNoReplaceBy(TFileSystem& AFs, std::atomic<bool>& AUnsupported,
                            const std::string& AFrom, const std::string& ATo);
// A file read whole with AFs's OpenRead, Read and Close; an open file read
// whole from its start with its ReadAt (see TFileSystem::ReadWholeFd).
TFsStatus ReadWholeFileBy(TFileSystem& AFs, const std::string& APath, std::string& AContent);
TFsStatus ReadWholeFdBy(TFileSystem& AFs, int AFd, size_t AMax, std::string& AContent);

class TFileSystemWrapper : public TFileSystem {
 public:
  explicit TFileSystemWrapper(TFileSystem& AInner = DefaultFileSystem()) : FInner(AInner) {}

  bool Exists(const std::string& APath) override {
    Called("Exists");
    return FInner.Exists(APath);
  }
  bool FileExists(const std::string& APath) override {
    Called("FileExists");
    return FInner.FileExists(APath);
  }
  bool DirExists(const std::string& APath) override {
    Called("DirExists");
    return FInner.DirExists(APath);
  }
  TFsStatus Stat(const std::string& APath, TDirEntry& AEntry) override {
    Called("Stat");
    return FInner.Stat(APath, AEntry);
  }
  TFd CreateNew(const std::string& APath, int AMode) override {
    Called("CreateNew");
    return FInner.CreateNew(APath, AMode);
  }
  TFd CreatePrivate(const std::string& APath, int AMode) override;
  TFd OpenRead(const std::string& APath) override {
    Called("OpenRead");
    return FInner.OpenRead(APath);
  }
  TFd OpenAppend(const std::string& APath) override {
    Called("OpenAppend");
    return FInner.OpenAppend(APath);
  }
  TFd OpenRegular(const std::string& APath, TDirEntry& AEntry, bool ASeen) override {
    Called("OpenRegular");
    return FInner.OpenRegular(APath, AEntry, ASeen);
  }
  TWriters Writers(int AFd, bool AHold) override {
    Called("Writers");
    return FInner.Writers(AFd, AHold);
  }
  void EndLease(int AFd) override {
    Called("EndLease");
    FInner.EndLease(AFd);
  }
  int64_t FileClockNs() override {
    Called("FileClockNs");
    return FInner.FileClockNs();
  }
  TFsStatus ReadWholeFd(int AFd, size_t AMax, std::string& AContent) override;
  TFsStatus WriteAll(int AFd, const void* AData, size_t ALen) override {
    Called("WriteAll");
    return FInner.WriteAll(AFd, AData, ALen);
  }
  TFsCount Read(int AFd, void* ABuf, size_t ALen) override {
    Called("Read");
    return FInner.Read(AFd, ABuf, ALen);
  }
  TFsCount ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) override {
    Called("ReadAt");
    return FInner.ReadAt(AFd, AOffset, ASlices, ACount);
  }
  TFsStatus SyncFile(int AFd) override {
    Called("SyncFile");
    return FInner.SyncFile(AFd);
  }
  void StartWriteBack(int AFd, int64_t AOffset, int64_t ALen) override {
    Called("StartWriteBack");
    FInner.StartWriteBack(AFd, AOffset, ALen);
  }
  void FlushRange(int AFd, int64_t AOffset, int64_t ALen) override {
    Called("FlushRange");
    FInner.FlushRange(AFd, AOffset, ALen);
  }
  TFd Duplicate(int AFd) override {
    Called("Duplicate");
    return FInner.Duplicate(AFd);
  }
  TFsStatus Close(int AFd) override {
    Called("Close");
    return FInner.Close(AFd);
  }
  TFsStatus RenameNoReplace(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus RenameExclusive(const std::string& AFrom, const std::string& ATo) override {
    Called("RenameExclusive");
    return FInner.RenameExclusive(AFrom, ATo);
  }
  TFsStatus HardLink(const std::string& AFrom, const std::string& ATo) override {
    Called("HardLink");
    return FInner.HardLink(AFrom, ATo);
  }
  TFsStatus RenameReplace(const std::string& AFrom, const std::string& ATo) override {
    Called("RenameReplace");
    return FInner.RenameReplace(AFrom, ATo);
  }
  TFsStatus DeleteFile(const std::string& APath) override {
    Called("DeleteFile");
    return FInner.DeleteFile(APath);
  }
  TFsStatus MakeDir(const std::string& APath) override {
    Called("MakeDir");
    return FInner.MakeDir(APath);
  }
  TFsStatus CanCreateIn(const std::string& ADir) override {
    Called("CanCreateIn");
    return FInner.CanCreateIn(ADir);
  }
  TFsStatus SyncDir(const std::string& ADir) override {
    Called("SyncDir");
    return FInner.SyncDir(ADir);
  }
  TFsStatus ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) override {
    Called("ListDir");
    return FInner.ListDir(ADir, AEntries);
  }
  TFsStatus ReadWholeFile(const std::string& APath, std::string& AContent) override;
  TFd LockExclusive(const std::string& APath) override {
    Called("LockExclusive");
    return FInner.LockExclusive(APath);
  }
  TFsStatus LockRecord(int AFd, bool AExclusive) override {
    Called("LockRecord");
    return FInner.LockRecord(AFd, AExclusive);
  }
  TFd OpenDir(const std::string& ADir) override {
    Called("OpenDir");
    return FInner.OpenDir(ADir);
  }
  TFd OpenRegularAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry, bool ASeen) override;
  TFsStatus StatAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry) override;
  TFsStatus DeleteAt(const TDirRef& ADir, const std::string& AName) override;
  TFsStatus StatFd(int AFd, TDirEntry& AEntry) override {
    Called("StatFd");
    return FInner.StatFd(AFd, AEntry);
  }
  int FileMode(const std::string& APath) override {
    Called("FileMode");
    return FInner.FileMode(APath);
  }
  TFsStatus SetFileMode(int AFd, int AMode) override {
    Called("SetFileMode");
    return FInner.SetFileMode(AFd, AMode);
  }
  TFsStatus CopyOwner(const std::string& APath, int AFd) override {
    Called("CopyOwner");
    return FInner.CopyOwner(APath, AFd);
  }
  TFd OpenHeldDir(const std::string& ADir) override;
  TFsStatus SyncHeldDir(int ADirFd, const std::string& ADir) override;
  TFsStatus RenameNoReplaceIn(int ADirFd, const std::string& ADir, const std::string& AFrom, const std::string& ATo) override;

 protected:
  // Every call, by its method's name, before it is forwarded or composed.
  virtual void Called(const char* AMethod);
  // A wrapper holds no directory unless it asks (OpenHeldDir says ENOTSUP
  // and the held calls go by path), so that calls by path reach its
  // overrides.
  bool FHoldsDirs = false;
  TFileSystem& FInner;

 private:
  std::atomic<bool> FNoExclusiveRename{false};
};

}  // namespace moxf
