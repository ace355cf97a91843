// The fan-out of a session's events: each event reaches the transfer log as
// its one line and the counters by what it counts, and missing sinks are
// left out without harm.
#include "protocol/SessionEvents.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "TestUtil.h"

namespace moxf {
namespace {

using test::ReadFile;
using test::ScopedTempDir;

// The counters an event may move, in one comparable value.
std::array<int64_t, 8> Counts(const TMetrics& M) {
  // The last two slots fold a count and a byte total into one number, count * 1000000 + bytes, so
  // one delivery of 90 bytes reads 1000090. This stays unambiguous only while the byte totals are
  // below a million.
  return {M.LoginsAccepted.load(),   M.LoginsRefused.load(),  M.UploadsDone.load(),
          M.UploadBytesDone.load(),  M.UploadsFailed.load(),  M.UploadBytesFailed.load(),
          M.DeliveriesDone.load() * 1000000 + M.DeliveryBytesDone.load(),
          M.DeliveriesAborted.load() * 1000000 + M.DeliveryBytesAborted.load()};
}

TEST(SessionEventsTest, EachEventIsOneLineAndMovesItsCounters) {
  const TTransferPeer peer{"0000002a", "10.0.0.7", 50122};
  // Moved follows the order of the slots in Counts. For a login the last argument decides the
  // outcome: nullptr counts as accepted, a reason as refused. A refused delivery and a dropped
  // command line are logged but move none of these counters, so their rows are all zero.
  const struct {
    const char* Event;  // the transfer log's event name; empty: no line
    std::function<void(const TSessionEvents&)> Tell;
    std::array<int64_t, 8> Moved;
  } cases[] = {
      {"login-accepted", [&](auto& E) { E.LoginTold(peer, "john", 'U', nullptr); },
       {1, 0, 0, 0, 0, 0, 0, 0}},
      {"login-refused", [&](auto& E) { E.LoginTold(peer, "bob", 'A', "Invalid Password"); },
       {0, 1, 0, 0, 0, 0, 0, 0}},
      {"upload-done",
       [&](auto& E) { E.UploadStored(peer, "john", "a.txt", "/r/01_john_a.txt", 700, 0.5, nullptr); },
       {0, 0, 1, 700, 0, 0, 0, 0}},
      {"upload-failed",
       [&](auto& E) { E.UploadKept(peer, "john", "b.txt", "02_john_b.txt.rcv", 512, "cut"); },
       {0, 0, 0, 0, 1, 512, 0, 0}},
      {"delivered", [&](auto& E) { E.Delivered(peer, "john", "/u/john/c.txt", 90, 1.5, true); },
       {0, 0, 0, 0, 0, 0, 1000090, 0}},
      {"delivery-aborted",
       [&](auto& E) { E.DeliveryAborted(peer, "john", "/u/john/d.txt", 40, 1.5, "idle"); },
       {0, 0, 0, 0, 0, 0, 0, 1000040}},
      {"delivery-refused",
       [&](auto& E) { E.DeliveryRefused(peer, "john", "/l/john.lock", "Permission denied"); },
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"command-line-dropped",
       [&](auto& E) { E.CommandLineDropped(peer, "john", "/x/e.txt", "not a regular file"); },
       {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Event);
    // A new directory and new counters for each case, so that the single line counted below can
    // only come from this event.
    ScopedTempDir dir;
    TTransferLog log(dir.Path());
    TMetrics metrics;
    TSessionEvents events;
    events.Transfers = &log;
    events.Metrics = &metrics;
    const auto before = Counts(metrics);
    c.Tell(events);
    const auto after = Counts(metrics);
    // Every slot is compared, including those expected to stay at zero, so an event that also
    // moves a foreign counter fails; the index printed tells which one.
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i] - before[i], c.Moved[i]) << i;
    const std::string text = ReadFile(log.CurrentName());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The spaces on both sides make the whole name match, not just the beginning of a longer one.
    EXPECT_NE(text.find(std::string(" event=") + c.Event + " "), std::string::npos) << text;
    EXPECT_NE(text.find("peer=10.0.0.7"), std::string::npos) << text;

    // Without sinks the same event is harmless.
    TSessionEvents none;
    // Nothing is asserted after this call; the case passes by returning.
    c.Tell(none);
  }
}

TEST(SessionEventsTest, ALastUploadStampsTheTimeAndSystemLinesAndLimitsGoWhereSet) {
  TMetrics metrics;
  TSessionEvents events;
  events.Metrics = &metrics;
  // Transfers stays unset here, so this also shows that the counters work without a transfer log.
  events.UploadStored({}, "john", "a.txt", "/r/a.txt", 1, 0.1, nullptr);
  // The stamp depends on when the test runs, so only its being set is checked.
  EXPECT_GT(metrics.LastUploadUnix.load(), 0);

  std::vector<std::string> lines;
  std::vector<TLimitHit> hits;
  // Both sinks append to lists, so the comparisons below catch a call made twice as well as a
  // changed text or value.
  events.SystemLog = [&](const std::string& ALine) { lines.push_back(ALine); };
  events.LimitHit = [&](TLimitHit AHit) { hits.push_back(AHit); };
  events.SystemLine("Refused login from 10.0.0.7");
  events.Limit(TLimitHit::Penalised);
  EXPECT_EQ(lines, std::vector<std::string>{"Refused login from 10.0.0.7"});
  EXPECT_EQ(hits, std::vector<TLimitHit>{TLimitHit::Penalised});
}

}  // namespace
}  // namespace moxf
