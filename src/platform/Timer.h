// A timer thread standing in for a message-driven timer: while enabled, it
// runs OnTimer every Interval ms on its own thread, the next tick counted from
// the end of the previous one. Shutdown() disables it for good and returns
// only when a tick that is running has ended; no Enable() counts after that.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace moxf {

class TTimer {
 public:
  TTimer();
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  std::function<void()> OnTimer;
  void SetInterval(int AMs);
  int Interval();
  void SetEnabled(bool AEnabled);  // may be called from OnTimer itself
  bool Enabled();
  void Shutdown();

 private:
  void Run();
  std::mutex FMutex;
  std::condition_variable FCond;
  int FInterval = 30000;      // guarded by FMutex
  bool FEnabled = false;      // guarded by FMutex
  bool FRunning = false;      // a tick is in OnTimer; guarded by FMutex
  bool FShutdown = false;     // guarded by FMutex
  bool FQuit = false;         // the thread ends; guarded by FMutex
  unsigned FGeneration = 0;   // bumped by each enable, restarts the wait
  std::thread FThread;
};

}  // namespace moxf
