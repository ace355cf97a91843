// The calls a wrapper makes of its own: where the real file systems have
// a call of their own for them, a wrapper builds them of the primitives, so
// that a fake sees, and may fail, each step.
#include "platform/FileSystemWrapper.h"

#include <cerrno>

namespace moxf {

TFsStatus RenameNoReplaceBy(TFileSystem& AFs, std::atomic<bool>& AUnsupported,
                            const std::string& AFrom, const std::string& ATo) {
  if (!AUnsupported.load(std::memory_order_relaxed)) {
    const TFsStatus renamed = AFs.RenameExclusive(AFrom, ATo);
    if (renamed) return renamed;
    if (renamed.Error != EINVAL && renamed.Error != ENOSYS && renamed.Error != EOPNOTSUPP)
      return renamed;
    AUnsupported.store(true, std::memory_order_relaxed);
  }
  // A hard link cannot replace either; the old name goes once the new one holds.
  const TFsStatus linked = AFs.HardLink(AFrom, ATo);
  if (!linked) return linked;
  const TFsStatus deleted = AFs.DeleteFile(AFrom);
  if (deleted) return deleted;
  // The old name stays: the new one goes again, so the file has one name.
  (void)AFs.DeleteFile(ATo);
  return deleted;
}

void TFileSystemWrapper::Called(const char*) {}

TFd TFileSystemWrapper::CreatePrivate(const std::string& APath, int AMode) {
  Called("CreatePrivate");
#ifdef _WIN32
  // The sharing mode that keeps others out is the real system's alone.
  return FInner.CreatePrivate(APath, AMode);
#else
  return CreateNew(APath, AMode);
#endif
}

TFsStatus TFileSystemWrapper::RenameNoReplace(const std::string& AFrom, const std::string& ATo) {
  Called("RenameNoReplace");
  return RenameNoReplaceBy(*this, FNoExclusiveRename, AFrom, ATo);
}

TFd TFileSystemWrapper::OpenRegularAt(const TDirRef& ADir, const std::string& AName,
                                      TDirEntry& AEntry, bool ASeen) {
  Called("OpenRegularAt");
  if (ADir.Fd < 0) return OpenRegular(ADir.Path + AName, AEntry, ASeen);
  return FInner.OpenRegularAt(ADir, AName, AEntry, ASeen);
}

TFsStatus TFileSystemWrapper::StatAt(const TDirRef& ADir, const std::string& AName,
                                     TDirEntry& AEntry) {
  Called("StatAt");
  if (ADir.Fd < 0) return Stat(ADir.Path + AName, AEntry);
  return FInner.StatAt(ADir, AName, AEntry);
}

TFsStatus TFileSystemWrapper::DeleteAt(const TDirRef& ADir, const std::string& AName) {
  Called("DeleteAt");
  if (ADir.Fd < 0) return DeleteFile(ADir.Path + AName);
  return FInner.DeleteAt(ADir, AName);
}

TFd TFileSystemWrapper::OpenHeldDir(const std::string& ADir) {
  Called("OpenHeldDir");
  if (!FHoldsDirs) return TFd::Fail(ENOTSUP);
  return FInner.OpenHeldDir(ADir);
}

TFsStatus TFileSystemWrapper::SyncHeldDir(int ADirFd, const std::string& ADir) {
  Called("SyncHeldDir");
  if (ADirFd < 0) return SyncDir(ADir);
  return FInner.SyncHeldDir(ADirFd, ADir);
}

TFsStatus TFileSystemWrapper::RenameNoReplaceIn(int ADirFd, const std::string& ADir,
                                                const std::string& AFrom, const std::string& ATo) {
  Called("RenameNoReplaceIn");
  if (ADirFd < 0) return RenameNoReplace(ADir + AFrom, ADir + ATo);
  return FInner.RenameNoReplaceIn(ADirFd, ADir, AFrom, ATo);
}

}  // namespace moxf
