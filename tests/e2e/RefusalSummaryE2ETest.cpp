// The real program under a flood of connections it refuses as it accepts
// them, from one address over its limit or from a penalised one: the
// transfer log shows the first refusal at once and sums the rest up, so it
// grows by a few lines however many connections come.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> LinesOf(const std::string& AText) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = AText.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(AText.substr(at, end - at));
  return out;
}

TEST(RefusalSummaryE2E, AFloodOfRefusedConnectionsAddsAFewLinesToTheTransferLog) {
  constexpr int kFlood = 300;
  const struct {
    const char* Name;
    const char* Ini;
    const char* Reason;
    bool Penalise;  // refused logins first, until the address is penalised
  } cases[] = {
      {"over the limit per address", "MaxConnectionsPerAddress=1\r\n", "limit", false},
      {"a penalised address", "FailedLoginDelayMs=0\r\nMaxFailedLogins=0\r\n", "penalty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServerProcess server(std::string("[Setup]\r\nPassword=secret\r\nDebugLog=0\r\n") + c.Ini);
    server.AddAccount("john");
    ASSERT_TRUE(server.Start()) << server.StdErr();
    const int port = server.Port();
    int refused = 0;  // connections closed before their prompt, as the client saw them
    TRawClient held;  // over the limit: the address's one place, logged in
    if (c.Penalise) {
      TRawClient guesser;
      ASSERT_TRUE(guesser.Connect(port));
      for (int i = 0; i < 10 && guesser.Login('U', "john@guess").Cmd == kLoginPrompt; ++i) {
        TRawClient probe;
        if (!probe.Connect(port)) {
          ++refused;
          break;
        }
      }
      ASSERT_EQ(refused, 1) << "the address was never penalised";
    } else {
      // The start-up probe's connection may still hold the place a moment.
      bool in = false;
      for (int tries = 0; tries < 50 && !in; ++tries) {
        in = held.Connect(port);
        if (!in) {
          ++refused;
          std::this_thread::sleep_for(20ms);
        }
      }
      ASSERT_TRUE(in);
      ASSERT_TRUE(held.LoginJohn());
    }
    for (int i = 0; i < kFlood; ++i) {
      TRawClient over;
      EXPECT_FALSE(over.Connect(port));
      ++refused;
    }
    held.Close();
    EXPECT_EQ(server.Stop(), 0);
    const auto lines = LinesOf(server.TransferLogText());
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_LT(lines.size(), 20u) << all;
    // One line at once, the rest in summaries (the stop writes the last).
    int atOnce = 0;
    long long summed = 0;
    const std::string closed = std::string(" event=closed account=\"\" reason=") + c.Reason;
    const std::string summary =
        std::string(" event=refused-summary peer=127.0.0.1 reason=") + c.Reason + " count=";
    for (const auto& l : lines) {
      if (l.find(" peer=127.0.0.1 ") != std::string::npos && l.ends_with(closed)) ++atOnce;
      if (const size_t at = l.find(summary); at != std::string::npos)
        summed += std::stoll(l.substr(at + summary.size()));
    }
    EXPECT_EQ(atOnce, 1) << all;
    EXPECT_EQ(atOnce + summed, refused) << all;
  }
}

}  // namespace
}  // namespace moxf::test
