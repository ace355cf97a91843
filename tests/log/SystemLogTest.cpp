// The system log's queue against sinks the test controls: one that stalls
// until it is let go, one that fails, and a stop that must not wait for a
// stalled log.
#include "log/SystemLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace moxf {
namespace {

using namespace std::chrono_literals;

// A system log the test stalls and lets go. A stalled write waits its time
// and reports the log busy, as the real one does.
class TStallingSink {
 public:
  TSystemLogSink Sink() {
    return [this](const std::string& AText, bool, int ATimeoutMs) {
      std::unique_lock<std::mutex> g(FLock);
      ++FCalls;
      FChanged.notify_all();
      if (!FChanged.wait_for(g, std::chrono::milliseconds(ATimeoutMs), [this] { return FOpen; }))
        return TEventLogResult::Busy;
      FWritten.push_back(AText);
      FChanged.notify_all();
      return TEventLogResult::Written;
    };
  }
  void Open() {
    std::lock_guard<std::mutex> g(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  bool AwaitCall() {
    std::unique_lock<std::mutex> g(FLock);
    return FChanged.wait_for(g, 5s, [this] { return FCalls > 0; });
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> g(FLock);
    return FWritten;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;                 // guarded by FLock
  int FCalls = 0;                     // guarded by FLock
  std::vector<std::string> FWritten;  // guarded by FLock
};

TEST(SystemLogQueue, AStalledLogNeverHoldsUpTheCallerAndItsDropsAreToldOnceItWritesAgain) {
  TStallingSink log;
  TSystemLog queue(log.Sink(), 4);
  queue.Add("line 0", false);
  ASSERT_TRUE(log.AwaitCall()) << "the writer took the first line";
  // The writer waits on line 0; four lines fit behind it, five do not.
  auto adding = std::async(std::launch::async, [&] {
    for (int i = 1; i < 10; ++i) queue.Add("line " + std::to_string(i), false);
  });
  ASSERT_EQ(adding.wait_for(5s), std::future_status::ready) << "a caller waited for the log";
  EXPECT_EQ(queue.Dropped(), 5u);
  EXPECT_TRUE(log.Written().empty());
  log.Open();
  EXPECT_TRUE(queue.Stop(TSystemLog::kStopWaitMs));
  EXPECT_EQ(log.Written(),
            (std::vector<std::string>{"line 0", "System log was stalled: 5 lines dropped",
                                      "line 1", "line 2", "line 3", "line 4"}));
}

TEST(SystemLogQueue, AStopWaitsForAStalledLogOnlyAsLongAsItIsAllowed) {
  TStallingSink log;  // never let go
  auto queue = std::make_unique<TSystemLog>(log.Sink(), 100);
  for (int i = 0; i < 50; ++i) queue->Add("line", false);
  auto stopping = std::async(std::launch::async, [&] { return queue->Stop(50); });
  ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready) << "the stop waited for the log";
  EXPECT_FALSE(stopping.get());
  EXPECT_EQ(queue->Dropped(), 50u);
  queue->Add("after the stop", false);  // dropped, and nothing waits for it
  EXPECT_EQ(queue->Dropped(), 51u);
  queue.reset();
  EXPECT_TRUE(log.Written().empty());
}

TEST(SystemLogQueue, LinesALogFailedAreCountedAndToldWhenItWorksAgain) {
  std::vector<std::pair<std::string, bool>> written;
  int failures = 3;
  TSystemLog queue([&](const std::string& AText, bool AError, int) {
    if (failures > 0) {
      --failures;
      return TEventLogResult::Failed;
    }
    written.push_back({AText, AError});
    return TEventLogResult::Written;
  });
  for (int i = 0; i < 5; ++i) queue.Add("line " + std::to_string(i), i == 4);
  EXPECT_TRUE(queue.Stop(TSystemLog::kStopWaitMs));
  EXPECT_EQ(written, (std::vector<std::pair<std::string, bool>>{
                         {"line 3", false},
                         {"System log was stalled: 3 lines dropped", true},
                         {"line 4", true}}));
  EXPECT_EQ(queue.Dropped(), 3u);
}

}  // namespace
}  // namespace moxf
