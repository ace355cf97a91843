// The real program under systemd's INVOCATION_ID, its system log a datagram
// socket of the test's own (MOXF_SYSLOG_SOCKET) with a small buffer: a log
// that stalls while the test does not read it, and drains when it does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "RawClient.h"
#include "SyslogSink.h"
#include "TestUtil.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

// A burst of refused logins on one connection: two lines each for the
// system log (the refusal and its transfer-log line).
void Guess(TRawClient& AConn, int ACount) {
  std::string burst;
  for (int i = 0; i < ACount; ++i) burst += EncodeFrame('U', "john@wrong");
  ASSERT_TRUE(AConn.SendBytes(burst));
  for (int i = 0; i < ACount; ++i) ASSERT_EQ(AConn.Next().Cmd, kLoginPrompt) << "refusal " << i;
}

// Penalties would close the guesser's connections unanswered: this is about the log.
const char* const kGuessing =
    "[Setup]\r\nPassword=secret\r\nFailedLoginDelayMs=0\r\nMaxFailedLogins=0\r\nPerSourcePenalties=0\r\n";

TEST(SystemLogE2E, AStalledLogHoldsUpNoConnectionAndItsDropsAreToldOnceItDrains) {
  TSyslogSink sink({.SmallBuffer = true, .UnderSystemd = true});
  ASSERT_TRUE(sink.Ready());
  TServerProcess server(kGuessing);
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient guesser;
  ASSERT_TRUE(guesser.Connect(server.Port()));
  // More lines than the queue holds, while nobody reads the log.
  Guess(guesser, 6000);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    TRawClient next;
    ASSERT_TRUE(next.Connect(server.Port())) << "no prompt for a new client";
    ASSERT_TRUE(next.LoginJohn());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  const std::string told =
      sink.ReadUntil(std::regex(R"(^<27>.* MoxalFServer\[\d+\]: System log was stalled: [1-9]\d* lines dropped$)"),
                     30s);
  EXPECT_FALSE(told.empty()) << sink.Lines << " lines read, no report of the dropped ones";
  EXPECT_EQ(server.Stop(), 0);
}

TEST(SystemLogE2E, AStopIsNotHeldUpByAStalledLog) {
  TSyslogSink sink({.SmallBuffer = true, .UnderSystemd = true});
  ASSERT_TRUE(sink.Ready());
  TServerProcess server(kGuessing);
  server.AddAccount("john");
  ASSERT_TRUE(server.Start()) << server.StdErr();
  TRawClient guesser;
  ASSERT_TRUE(guesser.Connect(server.Port()));
  Guess(guesser, 100);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(15, 10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST(SystemLogE2E, AFailedStartStillReachesTheLog) {
  TSyslogSink sink({.SmallBuffer = true, .UnderSystemd = true});
  ASSERT_TRUE(sink.Ready());
  TServerProcess server("[Setup]\r\nPassword=secret\r\nColour=blue\r\nLoginTimeoutMs=soon\r\n");
  ASSERT_FALSE(server.Start());
  EXPECT_FALSE(sink.ReadUntil(std::regex(R"(MoxalFServer\[\d+\]: .*Colour: unknown key)"), 5s).empty());
  EXPECT_FALSE(sink.ReadUntil(std::regex(R"(^<27>.*: Service failed on execute: .*LoginTimeoutMs=soon)"), 5s)
                   .empty());
}

}  // namespace
}  // namespace moxf::test
