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
#include "TestUtil.h"

namespace moxf::test {
namespace {

using namespace std::chrono_literals;

// The sink, and the environment that sends the next started program to it.
class TSyslogSink {
 public:
  TSyslogSink() {
    const std::string path = FDir.Path() + "log.sock";
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (FFd < 0 || path.size() >= sizeof addr.sun_path) return;
    std::strcpy(addr.sun_path, path.c_str());
    int small = 2048;  // a few lines stall it
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ::setenv("MOXF_SYSLOG_SOCKET", path.c_str(), 1);
    ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    FReady = true;
  }
  ~TSyslogSink() {
    ::unsetenv("MOXF_SYSLOG_SOCKET");
    ::unsetenv("INVOCATION_ID");
    if (FFd >= 0) ::close(FFd);
  }
  bool Ready() const { return FReady; }
  // Reads lines until one matches AWanted or AWait passes; the match, or empty.
  std::string ReadUntil(const std::regex& AWanted, std::chrono::milliseconds AWait) {
    const auto end = std::chrono::steady_clock::now() + AWait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::recv(FFd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      ++Lines;
      std::string line(buf, static_cast<size_t>(n));
      if (std::regex_search(line, AWanted)) return line;
    }
    return {};
  }
  size_t Lines = 0;

 private:
  ScopedTempDir FDir;
  int FFd = -1;
  bool FReady = false;
};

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
  TSyslogSink sink;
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
  TSyslogSink sink;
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
  TSyslogSink sink;
  ASSERT_TRUE(sink.Ready());
  TServerProcess server("[Setup]\r\nPassword=secret\r\nColour=blue\r\nLoginTimeoutMs=soon\r\n");
  ASSERT_FALSE(server.Start());
  EXPECT_FALSE(sink.ReadUntil(std::regex(R"(MoxalFServer\[\d+\]: .*Colour: unknown key)"), 5s).empty());
  EXPECT_FALSE(sink.ReadUntil(std::regex(R"(^<27>.*: Service failed on execute: .*LoginTimeoutMs=soon)"), 5s)
                   .empty());
}

}  // namespace
}  // namespace moxf::test
