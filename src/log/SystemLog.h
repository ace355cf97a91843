// The system log's queue: lines are handed to a writer thread of its own, so
// that no caller, above all no event loop, ever waits for a stalled log. The
// queue holds a bounded number of lines; what finds it full is counted and
// told in one line once the log takes lines again. Safe from any thread;
// FLock guards the queue and the counts and is never held while a line is
// written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "log/ReportThrottle.h"
#include "platform/Clock.h"
#include "platform/ServiceHost.h"

namespace moxf {

// Writes one line, waiting at most ATimeoutMs (a little more at worst).
using TSystemLogSink =
    std::function<TEventLogResult(const std::string& AText, bool AError, int ATimeoutMs)>;

class TSystemLog {
 public:
  static constexpr size_t kCapacity = 10000;  // lines waiting, at most
  static constexpr int kStopWaitMs = 2000;    // what a stop gives the log to take the rest
  static constexpr int kSliceMs = 200;        // one wait of the writer: how soon it sees a stop
  static constexpr int64_t kReportEveryMs = TReportThrottle::kEveryMs;

  // ATick spaces the reports of dropped lines and bounds the stop.
  explicit TSystemLog(TSystemLogSink ASink, size_t ACapacity = kCapacity,
                      TTickFn ATick = NowTick);
  ~TSystemLog();  // Stop(kStopWaitMs)
  TSystemLog(const TSystemLog&) = delete;
  TSystemLog& operator=(const TSystemLog&) = delete;

  // The system log itself, lines under AIdent.
  static TSystemLogSink EventLogSink(const std::string& AIdent);

  // Queues one line; never waits for the log.
  void Add(const std::string& AText, bool AError);
  // Gives the writer at most AWaitMs to write what waits, then ends it;
  // lines still waiting then, and lines added later, are dropped. True when
  // the stop left nothing behind.
  bool Stop(int AWaitMs);
  // Lines lost since the start (a full queue, a log that failed them).
  uint64_t Dropped() const;

  static std::string DropReport(uint64_t ACount);

 private:
  struct TLine {
    std::string Text;
    bool Error;
  };
  void Run();
  bool GiveUp();  // FLock held: a stop whose time is over

  TSystemLogSink FSink;
  const size_t FCapacity;
  TTickFn FTick;
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TLine> FQueue;      // guarded by FLock
  uint64_t FDroppedUntold = 0;   // guarded by FLock
  uint64_t FDroppedTotal = 0;    // guarded by FLock
  TReportThrottle FReports;      // of the lines dropped; guarded by FLock
  bool FStopping = false;        // guarded by FLock
  bool FStopped = false;         // guarded by FLock
  int64_t FStopBy = 0;           // guarded by FLock
  bool FAllWritten = true;       // nothing left behind by a stop; guarded by FLock
  std::thread FThread;           // started with the queue (or, failing that, its first line)
};

}  // namespace moxf
