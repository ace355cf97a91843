// Penalties by source address on a clock the test moves: the addresses and
// networks they read, when a source is refused and for how long, what a
// right password does, and the bound on what they keep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/Penalties.h"

namespace moxf {
namespace {

TEST(PenaltyAddresses, NetworksReadAsTheirBytesAndPrefix) {
  const struct {
    const char* Text;
    bool Ok;
    int Size;
    int Prefix;
    std::vector<int> Head;  // the first bytes
  } cases[] = {
      {"192.168.1.20", true, 4, 32, {192, 168, 1, 20}},
      {"10.0.0.0/8", true, 4, 8, {10, 0, 0, 0}},
      {"0.0.0.0/0", true, 4, 0, {0, 0, 0, 0}},
      {"::1", true, 16, 128, {0, 0, 0, 0}},
      {"2001:db8::/32", true, 16, 32, {0x20, 0x01, 0x0d, 0xb8}},
      {"2001:DB8:0:0:1:2:3:4", true, 16, 128, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1}},
      {"fe80::1%eth0", true, 16, 128, {0xfe, 0x80}},
      {"::ffff:10.1.2.3", true, 4, 32, {10, 1, 2, 3}},
      {"::ffff:10.0.0.0/104", true, 4, 8, {10, 0, 0, 0}},
      {"64:ff9b::192.0.2.33", true, 16, 128, {0, 0x64, 0xff, 0x9b}},
      {"1::", true, 16, 128, {0, 1, 0, 0}},
      {"", false, 0, 0, {}},
      {"256.1.1.1", false, 0, 0, {}},
      {"1.2.3", false, 0, 0, {}},
      {"1.2.3.4.5", false, 0, 0, {}},
      {"01.2.3.4", false, 0, 0, {}},
      {"1.2.3.4/33", false, 0, 0, {}},
      {"1.2.3.4/", false, 0, 0, {}},
      {"1.2.3.4/08", false, 0, 0, {}},
      {"::/129", false, 0, 0, {}},
      {"1:2:3:4:5:6:7:8:9", false, 0, 0, {}},
      {"1::2::3", false, 0, 0, {}},
      {"1:2:3:4:5:6:7", false, 0, 0, {}},
      {"12345::", false, 0, 0, {}},
      {"1:", false, 0, 0, {}},
      {":1", false, 0, 0, {}},
      {"g::1", false, 0, 0, {}},
      {"1.2.3.4::", false, 0, 0, {}},
      {"localhost", false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TNetwork net;
    ASSERT_EQ(ParseNetwork(c.Text, net), c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(net.Size, c.Size);
    EXPECT_EQ(net.Prefix, c.Prefix);
    for (size_t i = 0; i < c.Head.size(); ++i) EXPECT_EQ(net.Bytes[i], c.Head[i]) << "byte " << i;
  }
  TNetwork tail;
  ASSERT_TRUE(ParseNetwork("::2:3", tail));
  EXPECT_EQ(tail.Bytes[13], 2);
  EXPECT_EQ(tail.Bytes[15], 3);
}

TEST(PenaltyAddresses, AnAddressLiesInANetworkOfItsOwnFamilyOnly) {
  const struct {
    const char* Address;
    const char* Network;
    bool In;
  } cases[] = {
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"192.168.1.130", "192.168.1.128/25", true},
      {"192.168.1.127", "192.168.1.128/25", false},
      {"172.31.255.255", "172.16.0.0/12", true},
      {"172.32.0.0", "172.16.0.0/12", false},
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.6", "10.0.0.5", false},
      {"8.8.8.8", "0.0.0.0/0", true},
      {"2001:db8:1:2::5", "2001:db8::/32", true},
      {"2001:db9::5", "2001:db8::/32", false},
      {"fd12:3456::1", "fc00::/7", true},
      {"fe00::1", "fc00::/7", false},
      {"::1", "::1", true},
      {"127.0.0.1", "::/0", false},
      {"::ffff:127.0.0.1", "127.0.0.0/8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Address) + " in " + c.Network);
    TNetwork address, network;
    ASSERT_TRUE(ParseNetwork(c.Address, address));
    ASSERT_TRUE(ParseNetwork(c.Network, network));
    EXPECT_EQ(InNetwork(address, network), c.In);
  }
}

TEST(PenaltyAddresses, ListsTakeCommasAndBlanksAndNameTheFirstBadEntry) {
  std::vector<TNetwork> list;
  std::string bad;
  EXPECT_TRUE(ParseNetworks("", list, bad));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(ParseNetworks(" 10.0.0.1, 192.168.0.0/16 ,fd00::/8\t::1 ", list, bad));
  EXPECT_EQ(list.size(), 4u);
  EXPECT_FALSE(ParseNetworks("10.0.0.1, 10.0.0.0/40, nonsense", list, bad));
  EXPECT_EQ(bad, "10.0.0.0/40");
}

// What a step does, and what its Refused expects.
enum class TDo {
  Fail,    // a login whose password is wrong (refused: not checked)
  Right,   // a login whose password is right (refused: not checked)
  Connect  // a new connection (refused: closed at once)
};

// A source's logins, step by step, on a clock the test moves.
class PenaltiesTest : public ::testing::Test {
 protected:
  struct TStep {
    int64_t AfterMs;  // the clock moves this far first
    const char* From;
    TDo Do;
    bool Refused;
    int64_t PenaltyMs = 0;  // a penalty the attempt begins
  };
  void Run(const std::vector<TStep>& ASteps) {
    for (size_t i = 0; i < ASteps.size(); ++i) {
      const TStep& s = ASteps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " from " + s.From);
      FNow += s.AfterMs;
      if (s.Do == TDo::Connect) {
        EXPECT_EQ(FPenalties->Penalised(s.From), s.Refused);
        continue;
      }
      const auto attempt = FPenalties->BeginLogin(s.From);
      EXPECT_EQ(attempt.Refused, s.Refused);
      EXPECT_EQ(attempt.PenaltyMs, s.PenaltyMs);
      if (!attempt.Refused && s.Do == TDo::Right) FPenalties->PasswordRight(s.From);
    }
  }
  void Make(const TPenaltyRules& ARules, const std::string& AExempt = "") {
    std::vector<TNetwork> exempt;
    std::string bad;
    ASSERT_TRUE(ParseNetworks(AExempt, exempt, bad)) << bad;
    FPenalties = std::make_unique<TSourcePenalties>(ARules, exempt, [this] { return FNow; });
  }
  void SetUp() override { Make(FRules); }

  // The tables saved, the server down for ADownMs on the wall clock, then
  // read by a new object whose monotonic clock starts anew.
  void Restart(int64_t ADownMs) {
    const std::string text = FPenalties->SaveState(FWall);
    FWall += ADownMs;
    FNow = 5000;
    Make(FRules);
    std::string error;
    ASSERT_TRUE(FPenalties->LoadState(text, FWall, error)) << error << "\n" << text;
  }
  // Whether AFrom's failures count: five in a row begin a penalty.
  bool Counted(const char* AFrom) {
    int64_t penalty = 0;
    for (int i = 0; i < 5; ++i) penalty = FPenalties->BeginLogin(AFrom).PenaltyMs;
    return penalty > 0;
  }

  TPenaltyRules FRules;  // the defaults
  int64_t FNow = 1000000;
  int64_t FWall = 1700000000000;  // ms since 1970
  std::unique_ptr<TSourcePenalties> FPenalties;
};

TEST_F(PenaltiesTest, DefaultsHoldAGuesserToAFewGuessesAMinute) {
  ASSERT_EQ(FRules.FreeFailures, 5);
  ASSERT_EQ(FRules.FirstMs, 30000);
  ASSERT_EQ(FRules.MaxMs, 600000);
  const char* a = "198.51.100.7";
  Run({
      {0, a, TDo::Fail, false},
      {0, a, TDo::Fail, false},
      {0, a, TDo::Fail, false},
      {0, a, TDo::Fail, false},
      {0, a, TDo::Fail, false, 30000},  // the fifth begins the first penalty
      {0, a, TDo::Fail, true},          // checked no more, however many connections ask
      {0, a, TDo::Right, true},         // not even a right one
      {0, a, TDo::Connect, true},
      {29999, a, TDo::Connect, true},
      {1, a, TDo::Connect, false},  // over: one guess, and the next penalty is twice as long
      {0, a, TDo::Fail, false, 60000},
      {59999, a, TDo::Fail, true},
      {1, a, TDo::Fail, false, 120000},
      {120000, a, TDo::Fail, false, 240000},
      {240000, a, TDo::Fail, false, 480000},
      {480000, a, TDo::Fail, false, 600000},  // up to the longest
      {600000, a, TDo::Fail, false, 600000},
      {600000, a, TDo::Right, false, 600000},  // a right password takes it back
      {0, a, TDo::Fail, false},                // and, trusted now, its failures do not count
      {0, a, TDo::Connect, false},
  });
}

TEST_F(PenaltiesTest, OtherSourcesAndRightPasswordsAreNeverHeldUp) {
  const char* guesser = "203.0.113.9";
  const char* fleet = "203.0.113.10";
  std::vector<TStep> steps;
  for (int i = 0; i < 5; ++i) steps.push_back({0, guesser, TDo::Fail, false, i == 4 ? 30000 : 0});
  steps.push_back({0, guesser, TDo::Connect, true});
  steps.push_back({0, fleet, TDo::Connect, false});
  steps.push_back({0, fleet, TDo::Right, false});
  // A source whose password was right stays exempt: a NAT that a fleet
  // shares with a device that fails (or a guesser) is never closed.
  for (int i = 0; i < 20; ++i) steps.push_back({1000, fleet, TDo::Fail, false});
  steps.push_back({0, fleet, TDo::Connect, false});
  steps.push_back({0, fleet, TDo::Right, false});
  Run(steps);
}

TEST_F(PenaltiesTest, TrustLastsItsTimeAfterTheLatestRightPassword) {
  FRules.TrustMs = 10000;
  Make(FRules);
  const char* a = "192.0.2.1";
  std::vector<TStep> steps = {{0, a, TDo::Right, false}};
  for (int i = 0; i < 6; ++i) steps.push_back({1000, a, TDo::Fail, false});
  steps.push_back({3000, a, TDo::Right, false});  // at 9 s: renewed
  for (int i = 0; i < 6; ++i) steps.push_back({0, a, TDo::Fail, false});
  // 10 s after the latest right password its failures count again.
  steps.push_back({10000, a, TDo::Fail, false});
  for (int i = 0; i < 3; ++i) steps.push_back({0, a, TDo::Fail, false});
  steps.push_back({0, a, TDo::Fail, false, 30000});
  Run(steps);
}

TEST_F(PenaltiesTest, AQuietSourceIsForgotten) {
  FRules.ForgetMs = 60000;
  Make(FRules);
  const char* a = "192.0.2.1";
  std::vector<TStep> steps;
  // Four failures, then an hour of quiet: the count starts afresh.
  for (int i = 0; i < 4; ++i) steps.push_back({0, a, TDo::Fail, false});
  steps.push_back({60000, a, TDo::Fail, false});
  for (int i = 0; i < 3; ++i) steps.push_back({0, a, TDo::Fail, false});
  steps.push_back({0, a, TDo::Fail, false, 30000});
  // A penalty is remembered for its growth until ForgetMs after its end.
  steps.push_back({30000 + 59999, a, TDo::Fail, false, 60000});
  steps.push_back({60000 + 60000, a, TDo::Fail, false});
  Run(steps);
}

TEST_F(PenaltiesTest, ExemptNetworksAreNeverCountedAndIPv6CountsBySlash64) {
  Make(FRules, "10.0.0.0/8, 2001:db8:aaaa::/48, 192.0.2.77");
  const struct {
    const char* Name;
    const char* First;   // fails ten times
    const char* Second;  // then connects
    bool Refused;
  } cases[] = {
      {"exempt IPv4 network", "10.20.30.40", "10.20.30.40", false},
      {"exempt IPv4 address", "192.0.2.77", "192.0.2.77", false},
      {"next to the exempt address", "192.0.2.78", "192.0.2.78", true},
      {"exempt IPv6 network", "2001:db8:aaaa:1::1", "2001:db8:aaaa:1::1", false},
      {"one IPv6 /64", "2001:db8:bbbb:1::1", "2001:db8:bbbb:1:ffff::2", true},
      {"next IPv6 /64", "2001:db8:cccc:1::1", "2001:db8:cccc:2::1", false},
      {"IPv4 mapped into IPv6", "::ffff:198.51.100.1", "198.51.100.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    for (int i = 0; i < 10; ++i) FPenalties->BeginLogin(c.First);
    EXPECT_EQ(FPenalties->Penalised(c.Second), c.Refused);
  }
}

TEST_F(PenaltiesTest, ANewExemptListKeepsWhatOtherSourcesHaveFailed) {
  const char* guesser = "198.51.100.7";
  const char* partner = "192.0.2.40";
  const char* counting = "203.0.113.5";  // four failures, one short of a penalty
  for (int i = 0; i < 5; ++i) FPenalties->BeginLogin(guesser);
  for (int i = 0; i < 5; ++i) FPenalties->BeginLogin(partner);
  for (int i = 0; i < 4; ++i) FPenalties->BeginLogin(counting);
  ASSERT_TRUE(FPenalties->Penalised(guesser));
  ASSERT_TRUE(FPenalties->Penalised(partner));
  std::vector<TNetwork> exempt;
  std::string bad;
  ASSERT_TRUE(ParseNetworks("192.0.2.0/24", exempt, bad));
  FPenalties->SetExempt(std::move(exempt));
  EXPECT_TRUE(FPenalties->Penalised(guesser)) << "its penalty holds";
  EXPECT_FALSE(FPenalties->Penalised(partner)) << "exempt from now on";
  EXPECT_EQ(FPenalties->BeginLogin(counting).PenaltyMs, FRules.FirstMs) << "its count goes on";
  EXPECT_EQ(FPenalties->BeginLogin(partner).PenaltyMs, 0);
}

TEST_F(PenaltiesTest, AFloodOfAddressesKeepsTheTablesBoundedAndTrustedSourcesKeepTheirPlace) {
  FRules.MaxSources = 100;
  Make(FRules);
  const char* fleet = "192.0.2.1";
  FPenalties->PasswordRight(fleet);
  for (int i = 0; i < 5; ++i) FPenalties->BeginLogin("192.0.2.2");
  ASSERT_TRUE(FPenalties->Penalised("192.0.2.2"));
  for (int i = 0; i < 10000; ++i) {
    const std::string from =
        "2001:db8:" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000) + "::1";
    FPenalties->BeginLogin(from);
  }
  EXPECT_LE(FPenalties->Tracked(), 2 * FRules.MaxSources);
  // Failing sources only crowd each other out.
  for (int i = 0; i < 10; ++i) FPenalties->BeginLogin(fleet);
  EXPECT_FALSE(FPenalties->Penalised(fleet));
  // Stale entries leave as the clock moves on, without a flood.
  FNow += FRules.TrustMs;
  for (int i = 0; i < 200; ++i) FPenalties->Penalised("198.51.100.1");
  EXPECT_EQ(FPenalties->Tracked(), 0u);
}

// A small table filled up: a flood of new sources, failing or logging in
// rightly, takes no penalty, no repeat offence and no trust away.
TEST_F(PenaltiesTest, AFullTableKeepsPenaltiesOffencesAndTrust) {
  FRules.MaxSources = 4;
  Make(FRules);
  const char* offender = "198.51.100.7";
  const char* fleet = "192.0.2.1";
  std::vector<TStep> steps = {{0, fleet, TDo::Right, false}};
  for (int i = 0; i < 5; ++i) steps.push_back({0, offender, TDo::Fail, false, i == 4 ? 30000 : 0});
  std::vector<std::string> flood;
  for (int i = 0; i < 100; ++i) flood.push_back("203.0.113." + std::to_string(i));
  // Each new failing source takes the place of another that only had free tries.
  for (const auto& from : flood) steps.push_back({0, from.c_str(), TDo::Fail, false});
  // Right logins elsewhere find every trusted place held, and earn none.
  for (const auto& from : flood) steps.push_back({0, from.c_str(), TDo::Right, false});
  steps.push_back({0, offender, TDo::Connect, true});
  for (int i = 0; i < 10; ++i) steps.push_back({0, fleet, TDo::Fail, false});
  steps.push_back({0, fleet, TDo::Connect, false});
  // Past its penalty the offender is still known: one failure, the next penalty.
  steps.push_back({30000, offender, TDo::Fail, false, 60000});
  Run(steps);
}

TEST_F(PenaltiesTest, AFullFailingTableGivesItsOldestFreeTriesAwayThenRefusesNewSources) {
  FRules.MaxSources = 4;
  Make(FRules, "10.0.0.0/8");
  const char* offenders[] = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
  const char* counting = "203.0.113.5";
  const char* fleet = "192.0.2.1";
  std::vector<TStep> steps = {{0, fleet, TDo::Right, false}};
  for (const char* o : offenders)
    for (int i = 0; i < 5; ++i) steps.push_back({0, o, TDo::Fail, false, i == 4 ? 30000 : 0});
  for (int i = 0; i < 4; ++i) steps.push_back({0, counting, TDo::Fail, false});
  // A new source takes the place of the one that only had free tries, which
  // starts afresh: four more failures bring it no penalty.
  steps.push_back({0, "203.0.113.6", TDo::Fail, false});
  for (int i = 0; i < 4; ++i) steps.push_back({0, counting, TDo::Fail, false});
  // Its fifth makes it an offender too, and no place is left to give: a new
  // source is refused unchecked, even with the right password, while
  // trusted and exempt sources go on.
  steps.push_back({0, counting, TDo::Fail, false, 30000});
  steps.push_back({0, "203.0.113.7", TDo::Fail, true});
  steps.push_back({0, "203.0.113.7", TDo::Right, true});
  steps.push_back({0, fleet, TDo::Fail, false});
  steps.push_back({0, "10.1.2.3", TDo::Fail, false});
  // Penalties over, the offenders are still remembered until they go stale.
  steps.push_back({30000, "203.0.113.7", TDo::Fail, true});
  steps.push_back({FRules.ForgetMs, "203.0.113.7", TDo::Fail, false});
  Run(steps);
  EXPECT_EQ(FPenalties->TakeOverflowRefusals(), 3u);  // told to the system log
  EXPECT_EQ(FPenalties->TakeOverflowRefusals(), 0u);
}

TEST_F(PenaltiesTest, AFullTrustedTableGivesOnlyExpiredTrustAway) {
  FRules.MaxSources = 2;
  FRules.TrustMs = 10000;
  Make(FRules);
  const char* held[] = {"192.0.2.1", "192.0.2.2"};
  const char* late = "192.0.2.3";
  std::vector<TStep> steps;
  for (const char* h : held) steps.push_back({0, h, TDo::Right, false});
  for (int i = 0; i < 3; ++i) steps.push_back({0, late, TDo::Fail, false});
  // No place: the right login earns no trust, but what it failed is forgotten.
  steps.push_back({1000, late, TDo::Right, false});
  for (int i = 0; i < 4; ++i) steps.push_back({0, late, TDo::Fail, false});
  steps.push_back({0, late, TDo::Fail, false, 30000});
  for (const char* h : held)
    for (int i = 0; i < 6; ++i) steps.push_back({0, h, TDo::Fail, false});
  // Once their trust has run out, a right login earns its place.
  steps.push_back({9000, "192.0.2.4", TDo::Right, false});
  for (int i = 0; i < 6; ++i) steps.push_back({0, "192.0.2.4", TDo::Fail, false});
  Run(steps);
}

TEST_F(PenaltiesTest, TheStateKeepsEverySourceAcrossARestart) {
  const char* offender = "198.51.100.7";
  const char* repeat = "198.51.100.8";
  const char* counting = "203.0.113.5";
  const char* unreadable = "no-address";  // kept by its text
  std::vector<TStep> before;
  for (int i = 0; i < 5; ++i) before.push_back({0, repeat, TDo::Fail, false, i == 4 ? 30000 : 0});
  before.push_back({30000, offender, TDo::Fail, false});
  for (int i = 0; i < 4; ++i) before.push_back({0, offender, TDo::Fail, false, i == 3 ? 30000 : 0});
  for (int i = 0; i < 3; ++i) before.push_back({0, counting, TDo::Fail, false});
  for (int i = 0; i < 3; ++i) before.push_back({0, unreadable, TDo::Fail, false});
  before.push_back({0, "192.0.2.1", TDo::Right, false});
  before.push_back({0, "2001:db8:1:2::5", TDo::Right, false});
  Run(before);
  Restart(10000);
  Run({
      {0, offender, TDo::Connect, true},
      {0, repeat, TDo::Fail, false, 60000},  // its second offence
      {0, counting, TDo::Fail, false},
      {0, counting, TDo::Fail, false, 30000},
      {0, unreadable, TDo::Fail, false},
      {0, unreadable, TDo::Fail, false, 30000},
      {19999, offender, TDo::Connect, true},  // 30 s less the 10 s down
      {1, offender, TDo::Connect, false},
  });
  EXPECT_FALSE(Counted("192.0.2.1"));
  EXPECT_FALSE(Counted("2001:db8:1:2::99"));  // the same /64
  EXPECT_TRUE(Counted("2001:db8:1:3::5"));
}

TEST_F(PenaltiesTest, TheTimeDownCountsAsPassedAndAClockSetBackAsNone) {
  FRules.TrustMs = 60000;
  const struct {
    int64_t DownMs;
    size_t Kept;     // entries read back
    bool Penalised;  // the penalty of 30 s begun at the save
    bool Trusted;    // trust of 60 s earned at the save
  } cases[] = {
      {0, 2, true, true},
      {29999, 2, true, true},
      {30000, 2, false, true},
      {59999, 2, false, true},
      {60000, 1, false, false},
      {-86400000, 2, true, true},  // the clock was set back meanwhile
      {10LL * 365 * 86400000, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("down " + std::to_string(c.DownMs) + " ms");
    Make(FRules);
    Counted("198.51.100.7");
    FPenalties->PasswordRight("192.0.2.1");
    Restart(c.DownMs);
    EXPECT_EQ(FPenalties->Tracked(), c.Kept);
    EXPECT_EQ(FPenalties->Penalised("198.51.100.7"), c.Penalised);
    EXPECT_EQ(Counted("192.0.2.1"), !c.Trusted);
  }
}

TEST_F(PenaltiesTest, ADamagedStateIsRefusedWholeAndTheTablesStayAsTheyWere) {
  // 198.51.100.7 penalised for 29.5 s more, 203.0.113.5 with three
  // failures, 2001:db8:1:2::/64 trusted.
  const std::string good =
      "MoxFServ penalty state 1\n"
      "written 1700000000000\n"
      "f 4:c6336407 0 1 500 29500\n"
      "f 4:cb007105 3 0 100 0\n"
      "t 6:20010db800010002 2000\n"
      "end\n";
  std::string error;
  ASSERT_TRUE(FPenalties->LoadState(good, FWall, error)) << error;
  EXPECT_TRUE(FPenalties->Penalised("198.51.100.7"));
  EXPECT_EQ(FPenalties->Tracked(), 3u);
  const auto with = [&](const std::string& AFrom, const std::string& ATo) {
    std::string text = good;
    text.replace(text.find(AFrom), AFrom.size(), ATo);
    return text;
  };
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"empty", ""},
      {"another file", "[Setup]\nPort=2066\n"},
      {"another version", with("state 1", "state 2")},
      {"no time of writing", with("written 1700000000000\n", "")},
      {"a time of writing that is no number", with("written 1700000000000", "written soon")},
      {"a time of writing before 1970", with("written 1700000000000", "written -5")},
      {"a key that is no hex", with("4:c6336407", "4:c63364zz")},
      {"an IPv4 key too short", with("4:c6336407", "4:c63364")},
      {"an IPv6 key of a whole address", with("6:20010db800010002", "6:20010db8000100020000000000000001")},
      {"a key half a byte long", with("4:c6336407", "?:c63")},
      {"a key of another family", with("4:c6336407", "5:c6336407")},
      {"a key without its family", with("4:c6336407", "c6336407")},
      {"an age below nothing", with(" 500 29500", " -500 29500")},
      {"a penalty longer than the longest", with(" 500 29500", " 500 600001")},
      {"a penalty without an offence", with(" 3 0 100 0", " 3 0 100 5")},
      {"failures below nothing", with(" 3 0 100 0", " -3 0 100 0")},
      {"a number with a sign", with(" 3 0 100 0", " +3 0 100 0")},
      {"a number with an exponent", with(" 3 0 100 0", " 3e0 0 100 0")},
      {"a number too large", with(" 3 0 100 0", " 99999999999999999999 0 100 0")},
      {"a field too many", with(" 2000\n", " 2000 1\n")},
      {"a field missing", with(" 0 1 500 29500\n", " 0 1 500\n")},
      {"two blanks", with("t 6:", "t  6:")},
      {"a record of another kind", with("t 6:", "x 6:")},
      {"a source twice", with("t 6:20010db800010002 2000\n",
                              "t 6:20010db800010002 2000\nt 6:20010db800010002 2000\n")},
      {"more sources than the table holds",
       with("t 6:20010db800010002 2000\n",
            "t 6:20010db800010002 2000\nt 6:20010db800010003 2000\n"
            "t 6:20010db800010004 2000\nt 6:20010db800010005 2000\n")},
      {"lines ended with CR LF", with("\nend\n", "\r\nend\r\n")},
      {"more after the end", good + "t 6:20010db800010003 2000\n"},
  };
  FRules.MaxSources = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Make(FRules);
    Counted("192.0.2.99");
    error.clear();
    EXPECT_FALSE(FPenalties->LoadState(c.Text, FWall, error)) << c.Text;
    EXPECT_NE(error, "");
    EXPECT_TRUE(FPenalties->Penalised("192.0.2.99"));
    EXPECT_EQ(FPenalties->Tracked(), 1u);
  }
  // Cut short anywhere, even by its last line end.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE("the first " + std::to_string(n) + " bytes");
    EXPECT_FALSE(FPenalties->LoadState(good.substr(0, n), FWall, error));
  }
}

}  // namespace
}  // namespace moxf
