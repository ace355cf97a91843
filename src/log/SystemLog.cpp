// The system log's queue; see SystemLog.h.
#include "log/SystemLog.h"

#include <memory>

namespace moxf {

TSystemLog::TSystemLog(TSystemLogSink ASink, size_t ACapacity, TTickFn ATick)
    : FSink(std::move(ASink)), FCapacity(ACapacity), FTick(std::move(ATick)), FReports(FTick) {
  // The writer starts now rather than with the first line, which may come
  // at the worst moment: no descriptors or memory left.
  try {
    std::lock_guard<std::mutex> g(FLock);
    FThread = std::thread([this] { Run(); });
  } catch (...) {
    // started with the first line instead
  }
}

TSystemLog::~TSystemLog() { Stop(kStopWaitMs); }

TSystemLogSink TSystemLog::EventLogSink(const std::string& AIdent) {
  // Used by the writer thread alone.
  auto writer = std::make_shared<TEventLogWriter>(AIdent);
  return [writer](const std::string& AText, bool AError, int ATimeoutMs) {
    return writer->Write(AText, AError, ATimeoutMs);
  };
}

std::string TSystemLog::DropReport(uint64_t ACount) {
  return "System log was stalled: " + std::to_string(ACount) + " lines dropped";
}

void TSystemLog::Add(const std::string& AText, bool AError) {
  std::lock_guard<std::mutex> g(FLock);
  if (FStopping || FStopped || FQueue.size() >= FCapacity) {
    ++FDroppedTotal;
    if (!FStopping && !FStopped) ++FDroppedUntold;
    return;
  }
  bool queued = false;
  try {
    FQueue.push_back({AText, AError});
    queued = true;
    if (!FThread.joinable()) FThread = std::thread([this] { Run(); });  // the start could not
  } catch (...) {
    // no memory or no thread: this line is lost, and told with a later one
    if (queued) FQueue.pop_back();
    ++FDroppedTotal;
    ++FDroppedUntold;
    return;
  }
  FWake.notify_one();
}

bool TSystemLog::GiveUp() { return FStopping && FTick() >= FStopBy; }

void TSystemLog::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
    if (FQueue.empty()) return;  // stopping, and everything was written
    if (GiveUp()) {
      FDroppedTotal += FQueue.size();
      FQueue.clear();
      FAllWritten = false;
      return;
    }
    TLine line = std::move(FQueue.front());
    FQueue.pop_front();
    TEventLogResult result;
    for (;;) {
      lock.unlock();
      try {
        result = FSink(line.Text, line.Error, kSliceMs);
      } catch (...) {
        result = TEventLogResult::Failed;
      }
      lock.lock();
      // A busy log keeps the line: it is written once the log takes lines again.
      if (result != TEventLogResult::Busy || GiveUp()) break;
    }
    if (result != TEventLogResult::Written) {
      ++FDroppedTotal;
      ++FDroppedUntold;
      FAllWritten = GiveUp() ? false : FAllWritten;
      continue;
    }
    // The log takes lines again: what was lost is told at once, then, while
    // the queue stays full, at most once a minute and when it has emptied.
    if (FDroppedUntold > 0 && FReports.Due(FQueue.empty())) {
      try {
        FQueue.push_front({DropReport(FDroppedUntold), true});
        FDroppedUntold = 0;
        FReports.Mark();
      } catch (...) {
        // told with a later line
      }
    }
  }
}

bool TSystemLog::Stop(int AWaitMs) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FStopped) return FAllWritten;
    FStopping = true;
    FStopBy = FTick() + AWaitMs;
  }
  FWake.notify_all();
  if (FThread.joinable()) FThread.join();
  std::lock_guard<std::mutex> g(FLock);
  FStopped = true;
  return FAllWritten && FQueue.empty();
}

uint64_t TSystemLog::Dropped() const {
  std::lock_guard<std::mutex> g(FLock);
  return FDroppedTotal;
}

}  // namespace moxf
