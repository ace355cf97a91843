// The bounded password checks; see LoginChecks.h.
#include "protocol/LoginChecks.h"

#include "protocol/Penalties.h"

namespace moxf {

TLoginChecks::TLoginChecks(const TCheckBounds& ABounds, int AThreads) : FBounds(ABounds) {
  if (AThreads > 0) {
    FOpenPool = std::make_unique<TDiskPool>(AThreads);
    FTrustedPool = std::make_unique<TDiskPool>(AThreads);
  }
}

// Stop comes first so that queued work which looks at Stopped drops itself, and the pools need not
// work through every waiting check.
TLoginChecks::~TLoginChecks() {
  Stop();
  Shutdown();
}

// The place calls back into its owner, so the TLoginChecks must outlive every place it gave out.
TLoginChecks::TPlace::~TPlace() { FOwner.Leave(*this); }

std::unique_ptr<TLoginChecks::TPlace> TLoginChecks::Enter(const std::string& AAddress,
                                                          bool ATrusted) {
  // This test is outside the lock, so a place can still be given just as a stop begins; the work
  // has to ask Stopped again when it runs.
  if (Stopped()) return nullptr;
  std::string source = ATrusted ? std::string() : SourceKey(AAddress);
  {
    std::lock_guard<std::mutex> g(FLock);
    if (ATrusted) {
      if (FTrusted >= FBounds.Trusted) return nullptr;
      ++FTrusted;
    } else {
      if (FOpen >= FBounds.Open) return nullptr;
      size_t& mine = FBySource[source];
      if (mine >= FBounds.OpenPerSource) {
        // The lookup above inserts a zero count for a new source; with a per-source bound of 0
        // that entry would otherwise stay behind.
        if (mine == 0) FBySource.erase(source);
        return nullptr;
      }
      ++mine;
      ++FOpen;
    }
  }
  TDiskPool* pool = ATrusted ? FTrustedPool.get() : FOpenPool.get();
  // The constructor is private to this class and its friend, which std::make_unique could not
  // reach.
  return std::unique_ptr<TPlace>(new TPlace(*this, std::move(source), ATrusted, pool));
}

// A count that falls to zero is erased, so the map holds only sources with a live place and cannot
// grow with every address seen.
void TLoginChecks::Leave(const TPlace& APlace) {
  std::lock_guard<std::mutex> g(FLock);
  if (APlace.FTrusted) {
    --FTrusted;
    return;
  }
  --FOpen;
  if (auto it = FBySource.find(APlace.FSource); it != FBySource.end() && --it->second == 0)
    FBySource.erase(it);
}

void TLoginChecks::Stop() { FStopped.store(true, std::memory_order_release); }

void TLoginChecks::Shutdown() {
  if (FOpenPool) FOpenPool->Shutdown();
  if (FTrustedPool) FTrustedPool->Shutdown();
}

size_t TLoginChecks::Waiting() const {
  std::lock_guard<std::mutex> g(FLock);
  return FOpen + FTrusted;
}

}  // namespace moxf
