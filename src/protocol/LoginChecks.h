// The password checks that wait for crypt, bounded: in all and per source,
// in two lanes (sources that hold trust or are exempt, and the rest), each
// on a pool of its own, so that a flood of wrong logins from new addresses
// can neither queue checks without end nor hold up a fleet's logins. A
// check whose connection has gone, or that waits at a stop, is dropped
// unrun. Safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/DiskPool.h"

namespace moxf {

struct TCheckBounds {
  // Checks waiting or running in the lane of sources without trust, in
  // all and from one source (an IPv4 address or an IPv6 /64).
  size_t Open = 8;
  size_t OpenPerSource = 2;
  // Checks waiting or running in the lane of trusted and exempt sources.
  size_t Trusted = 64;
};

class TLoginChecks {
 public:
  // AThreads: threads of each lane's pool. Zero threads: checks run where
  // they are asked for (tests).
  TLoginChecks(const TCheckBounds& ABounds, int AThreads);
  ~TLoginChecks();
  TLoginChecks(const TLoginChecks&) = delete;
  TLoginChecks& operator=(const TLoginChecks&) = delete;

  // A check's place in its lane; it gives the place up when it goes.
  class TPlace {
   public:
    ~TPlace();
    TPlace(const TPlace&) = delete;
    TPlace& operator=(const TPlace&) = delete;
    // Where the check runs; null: where it is asked for.
    TDiskPool* Pool() const { return FPool; }

   private:
    friend class TLoginChecks;
    TPlace(TLoginChecks& AOwner, std::string ASource, bool ATrusted, TDiskPool* APool)
        : FOwner(AOwner), FSource(std::move(ASource)), FTrusted(ATrusted), FPool(APool) {}
    TLoginChecks& FOwner;
    std::string FSource;
    bool FTrusted;
    TDiskPool* FPool;
  };

  // A place for a check of a login from AAddress; null when its lane or its
  // source has no place left (or the checks have stopped).
  std::unique_ptr<TPlace> Enter(const std::string& AAddress, bool ATrusted);

  // A stop: what waits is dropped, and no place is given any more.
  void Stop();
  bool Stopped() const { return FStopped.load(std::memory_order_acquire); }
  // Ends the pools once their work is done (after Stop, that is at once).
  void Shutdown();

  // Checks waiting or running (for tests and metrics).
  size_t Waiting() const;

 private:
  void Leave(const TPlace& APlace);

  const TCheckBounds FBounds;
  std::unique_ptr<TDiskPool> FOpenPool, FTrustedPool;  // null without threads
  std::atomic<bool> FStopped{false};
  mutable std::mutex FLock;
  size_t FOpen = 0;     // guarded by FLock
  size_t FTrusted = 0;  // guarded by FLock
  std::unordered_map<std::string, size_t> FBySource;  // open lane; guarded by FLock
};

}  // namespace moxf
