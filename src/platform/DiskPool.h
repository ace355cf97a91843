// A pool of threads for the disk work that may block (flushes, renames),
// so that the event loops never wait on the disk.
#pragma once

#include <functional>
#include <memory>

namespace moxf {

// Threads for work that may block on the disk (flushes, renames). Post is
// safe from any thread; Shutdown runs what was posted, then joins.
class TDiskPool {
 public:
  explicit TDiskPool(int AThreads = 8);
  ~TDiskPool();
  TDiskPool(const TDiskPool&) = delete;
  TDiskPool& operator=(const TDiskPool&) = delete;
  void Post(std::function<void()> AWork);
  void Shutdown();
  // Returns once no work is queued or running, including work that the
  // work posted; the pool goes on.
  void Wait();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace moxf
