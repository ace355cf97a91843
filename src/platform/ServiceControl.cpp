// The queue of control codes between the service manager's side and the run
// loop, the same on every system.
#include <chrono>

#include "platform/ServiceHost.h"

namespace moxf {

void TServiceControl::Post(unsigned ACode) {
  {
    std::lock_guard<std::mutex> g(FMutex);
    FQueue.push_back(ACode);
  }
  FCond.notify_all();
}

bool TServiceControl::Take(unsigned& ACode, int AWaitMs) {
  std::unique_lock<std::mutex> g(FMutex);
  if (FQueue.empty() && AWaitMs > 0)
    FCond.wait_for(g, std::chrono::milliseconds(AWaitMs), [this] { return !FQueue.empty(); });
  if (FQueue.empty()) return false;
  ACode = FQueue.front();
  FQueue.pop_front();
  return true;
}

bool TServiceControl::Terminated() {
  std::lock_guard<std::mutex> g(FMutex);
  return FTerminated;
}

void TServiceControl::SetTerminated() {
  std::lock_guard<std::mutex> g(FMutex);
  FTerminated = true;
}

}  // namespace moxf
