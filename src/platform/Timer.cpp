// The timer thread; see Timer.h.
#include "platform/Timer.h"

#include <chrono>

namespace moxf {

// Runs a callback periodically on a thread that sleeps on a condition variable; setters change
// state under the mutex, bump the generation and notify, which restarts the wait. OnTimer is read
// without the mutex, so set it before enabling. Calling Shutdown from the callback would deadlock,
// as it waits for that callback to end.
TTimer::TTimer() : FThread([this] { Run(); }) {}

TTimer::~TTimer() {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FQuit = true;
    FShutdown = true;
    FEnabled = false;
  }
  FCond.notify_all();
  FThread.join();
}

void TTimer::SetInterval(int AMs) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FInterval = AMs;
    ++FGeneration;
  }
  FCond.notify_all();
}

int TTimer::Interval() {
  std::lock_guard<std::mutex> g(FMutex);
  return FInterval;
}

void TTimer::SetEnabled(bool AEnabled) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    if (AEnabled && FShutdown) return;
    FEnabled = AEnabled;
    ++FGeneration;
  }
  FCond.notify_all();
}

bool TTimer::Enabled() {
  std::lock_guard<std::mutex> g(FMutex);
  return FEnabled;
}

void TTimer::Shutdown() {
  std::unique_lock<std::mutex> g(FMutex);
  FShutdown = true;
  FEnabled = false;
  ++FGeneration;
  FCond.notify_all();
  FCond.wait(g, [this] { return !FRunning; });
}

void TTimer::Run() {
  std::unique_lock<std::mutex> g(FMutex);
  while (!FQuit) {
    if (!FEnabled) {
      FCond.wait(g);
      continue;
    }
    // Wait one interval; an enable, disable or new interval starts it again.
    unsigned gen = FGeneration;
    // Counted afresh each round: at 30000 ms, a handler taking 5 s makes ticks start 35 s apart.
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(FInterval);
    bool restarted = FCond.wait_until(g, due, [&] { return FQuit || FGeneration != gen; });
    if (restarted || !FEnabled) continue;
    // Set before unlocking, so Shutdown cannot slip in between and return while a tick is about to
    // start.
    FRunning = true;
    g.unlock();
    try {
      if (OnTimer) OnTimer();
    } catch (...) {
      // the handler reports its own failures; the timer goes on
    }
    g.lock();
    FRunning = false;
    FCond.notify_all();
  }
}

}  // namespace moxf
