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
                           const std::string& AAccount, int* AError) {
  // The file is never deleted: a lock file that is deleted and made anew
  // could be locked under both names at once.
  const std::string path = OutboxLockPath(ALockDir, AAccount);
  TFd fd = OpenLocked(AFs, path);
  // The lock directory is made by the first delivery that needs it.
  if (fd < 0 && fd.Error == ENOENT) {
    const TFsStatus made = AFs.MakeDir(ALockDir);
    if (made || made.Error == EEXIST) fd = OpenLocked(AFs, path);
  }
  if (AError) *AError = fd.Error;
  return TFileHandle(AFs, fd);
}

TOutboxHolders::TEntry& TOutboxHolders::TEntry::operator=(TEntry&& AOther) noexcept {
  if (this != &AOther) {
    Reset();
    FTable = AOther.FTable;
    FIt = AOther.FIt;
    AOther.FTable = nullptr;
  }
  return *this;
}

void TOutboxHolders::TEntry::Reset() {
  if (!FTable) return;
  std::lock_guard<std::mutex> g(FTable->FLock);
  FTable->FItems.erase(FIt);
  FTable = nullptr;
}

TOutboxHolders::TEntry TOutboxHolders::Add(THolder AHolder) {
  TEntry entry;
  std::lock_guard<std::mutex> g(FLock);
  FItems.push_back(std::move(AHolder));
  entry.FTable = this;
  entry.FIt = std::prev(FItems.end());
  return entry;
}

int TOutboxHolders::EndOlder(const std::string& AAccount, uint64_t ALogin, int64_t ANowTick,
                             int64_t AQuietMs) {
  int ended = 0;
  std::lock_guard<std::mutex> g(FLock);
  for (auto& h : FItems) {
    if (h.Account != AAccount || h.Login >= ALogin) continue;
    const int64_t quiet = h.LastActiveTick ? ANowTick - h.LastActiveTick->load() : AQuietMs;
    if (quiet < AQuietMs || !h.End) continue;
    // Asked once: a holder that is closing stays registered until its lock goes.
    auto end = std::move(h.End);
    h.End = nullptr;
    end();
    ++ended;
  }
  return ended;
}

}  // namespace moxf
