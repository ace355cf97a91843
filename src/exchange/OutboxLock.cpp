// The outbox lock; see OutboxLock.h.
#include "exchange/OutboxLock.h"

#include <cerrno>

namespace moxf {

std::string OutboxLockPath(const std::string& ALockDir, const std::string& AAccount) {
  // The login check lets through only account names that are one directory
  // name, so the lock file is always directly in the lock directory.
  return ALockDir + AAccount + ".lock";
}

TFileHandle TakeOutboxLock(TFileSystem& AFs, const std::string& ALockDir,
                           const std::string& AAccount) {
  // The file is never deleted: a lock file that is deleted and made anew
  // could be locked under both names at once.
  const std::string path = OutboxLockPath(ALockDir, AAccount);
  int fd = OpenLocked(AFs, path);
  // The lock directory is made by the first delivery that needs it.
  if (fd < 0 && errno == ENOENT && (AFs.MakeDir(ALockDir) || errno == EEXIST))
    fd = OpenLocked(AFs, path);
  return TFileHandle(AFs, fd);
}

}  // namespace moxf
