// The limits of the registry and the dispatcher against scripted
// connections: the pause and the cut after refused logins, the login
// deadline, the counts told to the system log, the bounded trace of a
// connection that has not logged in, and idle time on the monotonic clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/Penalties.h"
#include "protocol/ProtocolFixture.h"

namespace moxf {
namespace {

using test::kOneSecond;
using test::kPassword;
using test::P;
using test::TFakeContext;

std::string Good() { return std::string("john@") + kPassword; }

class LimitsTest : public test::ProtocolFixture {
 protected:
  void SetUp() override {
    ProtocolFixture::SetUp();
    AddAccount("john");
  }
  static std::string Letters(const std::vector<test::TOutFrame>& AFrames) {
    std::string s;
    for (const auto& f : AFrames) s += f.Cmd;
    return s;
  }
  size_t LinesAbout(const std::string& APeer) {
    size_t n = 0;
    for (const auto& l : LogLines()) n += l.starts_with(P(APeer)) ? 1 : 0;
    return n;
  }
};

TEST_F(LimitsTest, RefusedLoginIsAnsweredAfterThePauseAndHoldsWhatFollows) {
  const TSettings defaults;
  auto ctx = Connect();
  TakeReplies(ctx);
  ctx->HoldDelays = true;
  // A refused login, then a good one and an outbox request in the same write.
  Send(ctx, EncodeFrame('U', "john@wrong") + EncodeFrame('U', Good()) + EncodeFrame('L', ""));
  EXPECT_EQ(ctx->Delays, std::vector<int>{defaults.FailedLoginDelayMs});
  EXPECT_TRUE(ctx->Out.empty()) << "the prompt waits for the pause";
  EXPECT_TRUE(Record(ctx).UserName.empty()) << "and so do the frames after it";
  ctx->EndDelays();
  EXPECT_EQ(Letters(TakeReplies(ctx)), "OLX");
  EXPECT_EQ(Record(ctx).UserName, "john");
  EXPECT_FALSE(ctx->DisconnectCalled);
}

// Holding the shared password says nothing of another account's own: a
// connection that has logged in is paused and cut off like any other.
TEST_F(LimitsTest, RefusedLoginsCutAConnectionLoggedInOrNot) {
  const TSettings defaults;
  ASSERT_EQ(defaults.MaxFailedLogins, 3);
  const struct {
    const char* Name;
    bool LoggedIn;
    std::string Replies;  // to five refused logins
    size_t Delays;
    bool Cut;
  } cases[] = {
      {"not logged in", false, "OO", 2, true},
      {"logged in", true, "OO", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto ctx = c.LoggedIn ? LoggedIn() : Connect();
    TakeReplies(ctx);
    const size_t mark = Mark();
    for (int i = 0; i < 5 && !ctx->DisconnectCalled; ++i)
      Send(ctx, EncodeFrame('U', "john@wrong" + std::to_string(i)));
    EXPECT_EQ(Letters(TakeReplies(ctx)), c.Replies);
    EXPECT_EQ(ctx->Delays.size(), c.Delays);
    EXPECT_EQ(ctx->DisconnectCalled, c.Cut);
    const auto lines = LinesSince(mark);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), P("127.0.0.1") + "Closed - too many failed logins"),
              c.Cut ? 1 : 0);
    FServer.Connections().ServerDisconnect(ctx);
  }
}

TEST_F(LimitsTest, LoginDeadlineClosesOnlyConnectionsThatHaveNotLoggedIn) {
  const TSettings defaults;
  auto waiting = Connect("10.0.0.1");
  auto in = LoggedIn('U', "10.0.0.2");
  for (const auto& ctx : {waiting, in}) EXPECT_EQ(ctx->Timers, std::vector<int>{defaults.LoginTimeoutMs});
  const size_t mark = Mark();
  waiting->RunTimers();
  in->RunTimers();
  EXPECT_TRUE(waiting->DisconnectCalled);
  EXPECT_FALSE(in->DisconnectCalled);
  EXPECT_EQ(LinesSince(mark), std::vector<std::string>{P("10.0.0.1") + "Closed - no login in time"});
  // Its record stays for the disconnect handler, as after any disconnect.
  EXPECT_EQ(Registered().size(), 2u);
}

TEST_F(LimitsTest, ClosedConnectionsAreCountedToTheSystemLogAtMostOnceAMinute) {
  const std::string first = "Connections closed by the limits: ";
  const std::string later = "Connections closed by the limits since the last report: ";
  // Each row: seconds that pass first, then the events, then what is told.
  const struct {
    int Seconds;
    std::vector<TLimitHit> Hits;
    std::string Told;  // empty: nothing
  } steps[] = {
      {0, {TLimitHit::TooMany}, first + "1 over the total, 0 over the limit per address, "
                                        "0 without a login in time, 0 after failed logins, "
                                        "0 from penalised addresses"},
      {10, {TLimitHit::TooMany, TLimitHit::NoLoginInTime, TLimitHit::FailedLogins}, ""},
      {49, {TLimitHit::TooManyFromAddress}, ""},
      {1, {TLimitHit::TooManyFromAddress},
       later + "1 over the total, 2 over the limit per address, 1 without a login in time, "
               "1 after failed logins, 0 from penalised addresses"},
      {30, {TLimitHit::NoLoginInTime}, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Seconds);
    FClock += step.Seconds * kOneSecond;
    const size_t before = SystemLogLines().size();
    for (TLimitHit hit : step.Hits) FServer.LimitHit(hit);
    const auto told = SystemLogLines();
    EXPECT_EQ(std::vector<std::string>(told.begin() + static_cast<long>(before), told.end()),
              step.Told.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.Told});
  }
  // The idle sweep tells what waits once the minute is over.
  FClock += 30 * kOneSecond;
  FServer.TimerTimer();
  EXPECT_EQ(SystemLogLines().back(),
            later + "0 over the total, 0 over the limit per address, 1 without a login in time, "
                    "0 after failed logins, 0 from penalised addresses");
}

TEST_F(LimitsTest, ConnectionRefusedByTheServerIsADebugLineAndACount) {
  const size_t mark = Mark();
  FServer.Connections().ServerRefused("2001:0db8:85a3:0000:0000:8a2e:0370:7334", 40001,
                        TTcpServer::TRefusal::TooMany);
  FServer.Connections().ServerRefused("10.0.0.9", 40002, TTcpServer::TRefusal::TooManyFromAddress);
  EXPECT_EQ(LinesSince(mark),
            (std::vector<std::string>{
                "2001:0db8:85a3:0000:: Refused - too many connections",
                P("10.0.0.9") + "Refused - too many connections from this address"}));
  ASSERT_EQ(SystemLogLines().size(), 1u);
  EXPECT_TRUE(SystemLogLines()[0].find(": 1 over the total,") != std::string::npos)
      << SystemLogLines()[0];
  // Each keeps its line in the transfer log, with the peer's port.
  const std::string transfers = test::ReadFile(FServer.Transfers()->CurrentName());
  for (const char* peer : {"peer=2001:0db8:85a3:0000:0000:8a2e:0370:7334 port=40001 event=closed",
                           "peer=10.0.0.9 port=40002 event=closed"})
    EXPECT_NE(transfers.find(peer), std::string::npos) << transfers;
}

// Refused logins from one address, on connections opened before its
// penalty: once it holds, a login from there is not checked at all, even a
// right one, and its connection closes unanswered; other addresses log in.
TEST_F(LimitsTest, PenalisedAddressIsClosedUncheckedWhileOthersLogIn) {
  const TPenaltyRules rules;
  std::vector<std::shared_ptr<TFakeContext>> open;
  for (int i = 0; i < rules.FreeFailures + 1; ++i) {
    open.push_back(Connect("10.0.0.1"));
    TakeReplies(open.back());
  }
  const size_t mark = Mark();
  for (int i = 0; i < rules.FreeFailures; ++i) {
    Send(open[static_cast<size_t>(i)], EncodeFrame('U', "john@wrong"));
    EXPECT_EQ(Letters(TakeReplies(open[static_cast<size_t>(i)])), "O");
  }
  EXPECT_EQ(SystemLogLines().back(), "Penalised 10.0.0.1 for 30 s after refused logins");
  auto& last = open.back();
  Send(last, EncodeFrame('U', Good()));
  EXPECT_EQ(Letters(TakeReplies(last)), "") << "closed without an answer";
  EXPECT_TRUE(last->DisconnectCalled);
  EXPECT_TRUE(Record(last).UserName.empty());
  EXPECT_EQ(TSession::CloseReasonText(Session(last).CloseReason.load()), std::string("penalty"));
  const auto lines = LinesSince(mark);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), P("10.0.0.1") + "Address penalised for 30 s"),
            1);
  EXPECT_EQ(lines.back(), P("10.0.0.1") + "Closed - address penalised");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.ends_with("Invalid Password"); }),
            rules.FreeFailures)
      << "no password is checked once the penalty holds";
  auto other = LoggedIn('U', "10.0.0.2");
  EXPECT_FALSE(other->DisconnectCalled);
  // The penalty ends; a right password then clears the address.
  FClock += 30 * kOneSecond;
  LoggedIn('U', "10.0.0.1");
  for (auto& ctx : open) FServer.Connections().ServerDisconnect(ctx);
}

TEST_F(LimitsTest, ConnectionFromAPenalisedAddressIsRefusedAndCounted) {
  const size_t mark = Mark();
  FServer.Connections().ServerRefused("10.0.0.9", 40003, TTcpServer::TRefusal::Penalised);
  EXPECT_EQ(LinesSince(mark),
            std::vector<std::string>{P("10.0.0.9") + "Refused - address penalised"});
  ASSERT_EQ(SystemLogLines().size(), 1u);
  EXPECT_TRUE(SystemLogLines()[0].ends_with(", 1 from penalised addresses")) << SystemLogLines()[0];
}

TEST_F(LimitsTest, TraceOfAConnectionNotLoggedInIsBounded) {
  auto ctx = Connect("10.0.0.1");
  const std::string payload(1000, 'q');
  for (int i = 0; i < 100; ++i) Send(ctx, EncodeFrame('Q', payload));
  EXPECT_EQ(LinesAbout("10.0.0.1"), 1u + TSession::kPreLoginTraceLines + 1u)
      << "the connection line, the bounded trace, the line that says so";
  bool cut = false;
  for (const auto& l : LogLines())
    cut |= l == P("10.0.0.1") + "Read 'Q' plus 1000 byte(s) - " +
                    std::string(TSession::kPreLoginShown, 'q') + "...";
  EXPECT_TRUE(cut) << "a payload shows its first bytes only";
  EXPECT_TRUE(Logged(P("10.0.0.1") + "Trace left out until login"));
  // Logged in, the connection is traced in full again.
  Send(ctx, EncodeFrame('U', Good()));
  const size_t mark = Mark();
  Send(ctx, EncodeFrame('M', payload));
  EXPECT_EQ(LinesSince(mark),
            (std::vector<std::string>{P("10.0.0.1") + "Got 1003 bytes",
                                      P("10.0.0.1") + "Got Cmd - 'M' and Size - 1000",
                                      P("10.0.0.1") + "Read 'M' plus 1000 byte(s) - " + payload}));
}

TEST_F(LimitsTest, IdleTimeIsMeasuredOnTheMonotonicClock) {
  const TDateTime start = FClock;
  auto ctx = LoggedIn('U', "10.0.0.1");
  SetLastActive(ctx, start);
  // The wall clock is set forward by two hours (or the zone changes): nothing
  // has been idle for long.
  FClock += 7200 * kOneSecond;
  FClockStepMs += 7200 * 1000;
  FServer.TimerTimer();
  EXPECT_FALSE(ctx->DisconnectCalled);
  // Then 301 seconds do pass; the line shows the wall time of the last activity.
  FClock += 301 * kOneSecond;
  const size_t mark = Mark();
  FServer.TimerTimer();
  EXPECT_TRUE(ctx->DisconnectCalled);
  EXPECT_EQ(LinesSince(mark),
            std::vector<std::string>{P("10.0.0.1") + "Timed out - " + FormatShortStamp(start)});
}

}  // namespace
}  // namespace moxf
