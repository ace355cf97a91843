// Running another program directly (no shell) with a time limit: its
// arguments as given, standard input and output on /dev/null, standard
// error captured, none of the server's descriptors inherited.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace moxf {

// Lets another thread end a RunProcess before its time limit: once Stop has
// been called, the program is killed with everything it started, within a
// tenth of a second.
class TProcessStop {
 public:
  void Stop() { FStopped.store(true); }
  bool Stopped() const { return FStopped.load(); }

 private:
  std::atomic<bool> FStopped{false};
};

struct TProcessResult {
  bool Started = false;   // false: it could not be run (Error says why)
  bool TimedOut = false;  // killed at the time limit, with everything it started
  bool Stopped = false;   // killed by its TProcessStop, with everything it started
  int ExitStatus = -1;    // when it exited by itself
  int Signal = 0;         // when a signal ended it
  std::string StdErr;     // the first bytes of what it wrote there
  std::string Error;
};

// Waits until the program ends, ATimeoutMs has passed or AStop (may be
// null) is stopped; keeps at most AMaxStdErr bytes of its standard error.
TProcessResult RunProcess(const std::vector<std::string>& AArgv, int ATimeoutMs,
                          size_t AMaxStdErr = 4096, const TProcessStop* AStop = nullptr);

}  // namespace moxf
