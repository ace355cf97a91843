// The pace of repeated reports on a tick the test moves: the first at once,
// then at most once an interval, a forced one whenever asked, and the
// two-step form that counts a report only once it has left.
#include <gtest/gtest.h>

#include <cstdint>

#include "log/ReportThrottle.h"

namespace moxf {
namespace {

using TTurn = TReportThrottle::TTurn;

TEST(ReportThrottle, FirstAtOnceThenAtMostOnceAnIntervalAndForcedWheneverAsked) {
  int64_t tick = 7000;
  TReportThrottle throttle([&] { return tick; }, 1000);
  // Each row: how far the tick moves, whether the report is forced, and
  // what Take answers then.
  const struct {
    int64_t Advance;
    bool Force;
    TTurn Turn;
  } steps[] = {
      {0, false, TTurn::First},   // the first, at once
      {0, false, TTurn::NotYet},  // the same moment
      {999, false, TTurn::NotYet},
      {1, false, TTurn::Again},  // a full interval after the first
      {500, false, TTurn::NotYet},
      {0, true, TTurn::Again},  // forced: at once, and the interval starts anew
      {999, false, TTurn::NotYet},
      {5000, false, TTurn::Again},
  };
  for (const auto& step : steps) {
    tick += step.Advance;
    SCOPED_TRACE(tick);
    EXPECT_EQ(throttle.Take(step.Force), step.Turn);
  }
}

TEST(ReportThrottle, AReportFoundDueCountsOnlyOnceMarked) {
  int64_t tick = 0;
  TReportThrottle throttle([&] { return tick; }, 1000);
  EXPECT_TRUE(throttle.Due());
  EXPECT_TRUE(throttle.Due());  // looking is not reporting
  EXPECT_EQ(throttle.Mark(), TTurn::First);
  tick = 400;
  EXPECT_FALSE(throttle.Due());
  EXPECT_TRUE(throttle.Due(true));
  tick = 1000;
  EXPECT_TRUE(throttle.Due());
  EXPECT_EQ(throttle.Mark(), TTurn::Again);
  EXPECT_FALSE(throttle.Due());
}

TEST(ReportThrottle, ANewClockTakesOverAndTheDefaultIntervalIsAMinute) {
  int64_t tick = 100;
  TReportThrottle throttle;
  throttle.SetTick([&] { return tick; });
  EXPECT_EQ(throttle.Take(), TTurn::First);
  tick += TReportThrottle::kEveryMs - 1;
  EXPECT_EQ(throttle.Take(), TTurn::NotYet);
  tick += 1;
  EXPECT_EQ(throttle.Take(), TTurn::Again);
  EXPECT_EQ(TReportThrottle::kEveryMs, 60000);
}

}  // namespace
}  // namespace moxf
