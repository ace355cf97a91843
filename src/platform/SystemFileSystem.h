// The file calls of the operating system behind the file seam: the POSIX
// calls in FileSystem.cpp, the Win32 ones in win32/FileSystem.cpp. Only
// DefaultFileSystem and tests that want a second real one make it.
#pragma once

#include <atomic>

#include "platform/FileSystem.h"

namespace moxf {

// Carries out each call of the file seam on the real system and answers failures with an error
// code inside TFsStatus, TFd or TFsCount. The whole-file reads are built from its own open, read
// and close calls by helpers that take a TFileSystem. The durable replace and the lock helpers
// likewise chain its primitives, so they depend on the exact error codes and on the order of
// calls. A descriptor it returns stays open until it is passed to Close.
class TSystemFileSystem final : public TFileSystem {
 public:
  bool Exists(const std::string& APath) override;
  bool FileExists(const std::string& APath) override;
  bool DirExists(const std::string& APath) override;
  TFsStatus Stat(const std::string& APath, TDirEntry& AEntry) override;
  // A taken name must fail with EEXIST: OpenLocked then opens the file another process has just
  // made.
  TFd CreateNew(const std::string& APath, int AMode) override;
  TFd CreatePrivate(const std::string& APath, int AMode) override;
  TFd OpenRead(const std::string& APath) override;
  TFd OpenAppend(const std::string& APath) override;
  TFd OpenRegular(const std::string& APath, TDirEntry& AEntry, bool ASeen) override;
  TWriters Writers(int AFd, bool AHold) override;
  void EndLease(int AFd) override;
  int64_t FileClockNs() override;
  // The size is checked after each chunk of up to 65536 bytes. With AMax 100000, a second full
  // chunk makes 131072, so AContent is emptied and the result is EFBIG; exactly AMax bytes still
  // pass.
  TFsStatus ReadWholeFd(int AFd, size_t AMax, std::string& AContent) override;
  TFsStatus WriteAll(int AFd, const void* AData, size_t ALen) override;
  // ReadWholeFile takes a count below ALen as the end of the file, so a short count earlier would
  // cut the content off.
  TFsCount Read(int AFd, void* ABuf, size_t ALen) override;
  TFsCount ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) override;
  TFsStatus SyncFile(int AFd) override;
  void StartWriteBack(int AFd, int64_t AOffset, int64_t ALen) override;
  void FlushRange(int AFd, int64_t AOffset, int64_t ALen) override;
  TFd Duplicate(int AFd) override;
  TFsStatus Close(int AFd) override;
  TFsStatus RenameNoReplace(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus RenameExclusive(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus HardLink(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus RenameReplace(const std::string& AFrom, const std::string& ATo) override;
  TFsStatus DeleteFile(const std::string& APath) override;
  TFsStatus MakeDir(const std::string& APath) override;
  TFsStatus CanCreateIn(const std::string& ADir) override;
  // Comes last in ReplaceFileDurably: a failure here is returned although the new content already
  // has the name.
  TFsStatus SyncDir(const std::string& ADir) override;
  TFsStatus ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) override;
  TFsStatus ReadWholeFile(const std::string& APath, std::string& AContent) override;
  TFd LockExclusive(const std::string& APath) override;
  TFsStatus LockRecord(int AFd, bool AExclusive) override;
  TFd OpenDir(const std::string& ADir) override;
  TFd OpenRegularAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry, bool ASeen) override;
  TFsStatus StatAt(const TDirRef& ADir, const std::string& AName, TDirEntry& AEntry) override;
  TFsStatus DeleteAt(const TDirRef& ADir, const std::string& AName) override;
  TFsStatus StatFd(int AFd, TDirEntry& AEntry) override;
  // Negative when no mode can be told; ReplaceFileDurably then creates with kNewFileMode.
  int FileMode(const std::string& APath) override;
  TFsStatus SetFileMode(int AFd, int AMode) override;
  TFsStatus CopyOwner(const std::string& APath, int AFd) override;
  TFd OpenHeldDir(const std::string& ADir) override;
  TFsStatus SyncHeldDir(int ADirFd, const std::string& ADir) override;
  TFsStatus RenameNoReplaceIn(int ADirFd, const std::string& ADir, const std::string& AFrom, const std::string& ATo) override;

 private:
  // The no-replace rename failed as unsupported once: links from then on.
  std::atomic<bool> FNoExclusiveRename{false};
};

}  // namespace moxf
