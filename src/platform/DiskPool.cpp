// The disk pool on Asio's thread pool; see DiskPool.h.
#include "platform/DiskPool.h"

#include <asio.hpp>
#include <condition_variable>
#include <mutex>

namespace moxf {

struct TDiskPool::TImpl {
  explicit TImpl(int AThreads) : Pool(static_cast<size_t>(AThreads)) {}
  asio::thread_pool Pool;
  std::mutex Mutex;
  std::condition_variable Idle;  // Pending fell to 0
  bool Down = false;   // guarded by Mutex
  size_t Pending = 0;  // posted and not yet run to its end; guarded by Mutex
};

TDiskPool::TDiskPool(int AThreads) : FImpl(std::make_unique<TImpl>(AThreads < 1 ? 1 : AThreads)) {}

TDiskPool::~TDiskPool() { Shutdown(); }

void TDiskPool::Post(std::function<void()> AWork) {
  // The work reports its own failures; whatever escapes it all the same
  // must not end the pool's thread, and with it the process.
  std::function<void()> guarded = [AWork = std::move(AWork)] {
    try {
      AWork();
    } catch (...) {
    }
  };
  {
    std::lock_guard<std::mutex> g(FImpl->Mutex);
    if (!FImpl->Down) {
      ++FImpl->Pending;
      asio::post(FImpl->Pool, [impl = FImpl.get(), guarded = std::move(guarded)]() mutable {
        guarded();
        guarded = nullptr;  // what the work held goes before it counts as done
        std::lock_guard<std::mutex> done(impl->Mutex);
        if (--impl->Pending == 0) impl->Idle.notify_all();
      });
      return;
    }
  }
  guarded();  // after the shutdown: run here, so nothing posted is lost
}

void TDiskPool::Wait() {
  std::unique_lock<std::mutex> g(FImpl->Mutex);
  FImpl->Idle.wait(g, [this] { return FImpl->Pending == 0; });
}

void TDiskPool::Shutdown() {
  {
    std::lock_guard<std::mutex> g(FImpl->Mutex);
    if (FImpl->Down) return;
    FImpl->Down = true;
  }
  FImpl->Pool.join();
}

}  // namespace moxf
